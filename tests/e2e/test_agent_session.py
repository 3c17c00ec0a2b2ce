"""Agent session routes against a fake `vexlet-agent` running in a tab:
the session, its transcript messages and a prompt over its socket."""

import json
import os
import signal
import stat
import sys
import tempfile
import time
import unittest
import uuid
import zlib

from harness import Daemon, DaemonTest, Home, PidHandle, binary_path

FAKE_AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_agent.py")


class AgentSession(DaemonTest):
    def setUp(self):
        super().setUp()
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=10, what="the first tab")
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.signal(signal.SIGKILL)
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
        self.agent = PidHandle(self.agent_pid)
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

    def test_reply_modes(self):
        self.start_agent([], mode="error")
        cases = [
            ("error", 502, {"error": "agent socket: busy"}),
            ("error-bare", 502, {"error": "agent socket: (unknown)"}),
            ("done-bare", 200, {"reply": "", "session_id": "s1"}),
            # The slow mode stands for an agent thinking for minutes; a short
            # pause is enough to see the reply come back on the same request.
            ("slow 0.5", 200, {"reply": "slow: hi", "session_id": "s1"}),
        ]
        for mode, status, body in cases:
            with open(os.path.join(self.dir, "mode"), "w") as f:
                f.write(mode)
            self.assertEqual(self.d.json("POST", "/tabs/0/vexlet/message", body={"text": "hi"}), (status, body), mode)
        with open(os.path.join(self.dir, "mode"), "w") as f:
            f.write("garbage")
        status, body = self.d.json("POST", "/tabs/0/vexlet/message", body={"text": "hi"})
        self.assertEqual(status, 502)
        self.assertTrue(body["error"].startswith("agent socket: malformed frame: "), body)

    def test_agent_closing_after_its_greeting(self):
        self.start_agent([], mode="close")
        self.assertEqual(self.d.json("POST", "/tabs/0/vexlet/message", body={"text": "hi"}),
                         (502, {"error": "agent socket: agent closed connection before replying"}))


class RestoredClaudeUnderTracer(unittest.TestCase):
    """A saved claude tab comes back as `claude --resume <sid>` wrapped in the
    tracer named by QUORVANE_AGENT_TRACE (found on PATH), and the agent's
    hooks reach the daemon through `claude-hook`."""

    SID = "sid-7"

    def setUp(self):
        self.home = Home()
        self.dir = tempfile.mkdtemp(prefix="qv-fake-claude-", dir=self.home.root)
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        os.symlink(FAKE_AGENT, os.path.join(bin_dir, "claude"))
        tracer = os.path.join(bin_dir, "faketrace")
        with open(tracer, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$FAKE_AGENT_DIR/tracer_argv"\nshift 4\nexec "$@"\n')
        os.chmod(tracer, stat.S_IRWXU)
        self.tracer = tracer
        with open(os.path.join(self.dir, "session"), "w") as f:
            f.write(self.SID)
        with open(os.path.join(self.dir, "hooks"), "w") as f:
            json.dump([["session-start", {"session_id": self.SID}], ["stop", {"session_id": self.SID}]], f)
        saved = os.path.join(self.home.home, ".local", "quorvane", "tabs.json")
        os.makedirs(os.path.dirname(saved))
        with open(saved, "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "Agent", "cwd": self.dir,
                                 "agent_kind": "claude", "agent_session_id": self.SID}], "active": 0}, f)
        env = {
            # An empty and a relative entry first: both are skipped.
            "PATH": "::relative/bin:" + bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "QUORVANE_AGENT_TRACE": "faketrace",
            "FAKE_AGENT_DIR": self.dir,
            "FAKE_AGENT_QV": binary_path(),
        }
        self.d = Daemon(home=self.home, env=env).wait_ready()

    def tearDown(self):
        # Held before the stop ends it, and only while it is still this
        # test's agent: the number in its file may be another process's now.
        agent = None
        try:
            with open(os.path.join(self.dir, "pid")) as f:
                agent = PidHandle(int(f.read()))
            with open(f"/proc/{agent.pid}/environ", "rb") as f:
                if f"FAKE_AGENT_DIR={self.dir}".encode() not in f.read().split(b"\0"):
                    agent = None
        except (OSError, ValueError):
            agent = None
        self.d.stop()
        if agent:
            agent.signal(signal.SIGKILL)
        self.home.cleanup()

    def wait_for(self, fn, timeout=15, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = fn()
            if got:
                return got
            time.sleep(0.1)
        self.fail(f"timed out waiting for {what}\n{self.d.log()}")

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except OSError:
            return None

    def test_resume_line_tracer_and_hooks(self):
        self.wait_for(lambda: self.read("pid"), what="the fake claude")
        words = self.read("tracer_argv").splitlines()
        key = lambda text: "%s-%08x" % (text, zlib.crc32(text.encode()))
        trace_file = os.path.join(self.home.state_dir, f"agent_trace_{key('claude')}_{key(self.SID)}.txt")
        self.assertEqual(words, ["-f", "-c", "-o", trace_file, "claude", "--resume", self.SID])
        self.assertEqual(json.loads(self.read("argv")), ["--resume", self.SID])

        hooks = [json.loads(l) for l in self.read("hooks.jsonl").splitlines()]
        self.assertEqual([(h["event"], h["code"], h["stderr"]) for h in hooks],
                         [("session-start", 0, ""), ("stop", 0, "")])
        self.assertEqual(hooks[0]["stdout"].count("\n"), 1)
        self.assertEqual(json.loads(hooks[0]["stdout"])["hookSpecificOutput"]["hookEventName"], "SessionStart")
        self.assertEqual(hooks[1]["stdout"], "")

        def tab():
            return self.d.json("GET", "/tabs")[1]["tabs"][0]
        got = self.wait_for(lambda: tab().get("agent_state") == "waiting" and tab(), what="the hooks' status")
        self.assertEqual((got.get("agent_kind"), got.get("agent_session_id")), ("claude", self.SID))


if __name__ == "__main__":
    unittest.main()
