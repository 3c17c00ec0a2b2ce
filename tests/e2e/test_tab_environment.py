"""What a tab's program is given: its terminal variables, the API pair,
the window size, a cleared environment without the daemon's own variables
or any token on a command line, terminal replies, and folder styles."""

import json
import os
import time
import unittest

from harness import Daemon, HomeTest, new_tab_id, wait_until

TELEMETRY = ("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY", "DO_NOT_TRACK",
             "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY")
WINSIZE = ("import fcntl,struct,sys,termios;"
           "print(*struct.unpack('HHHH',fcntl.ioctl(0,termios.TIOCGWINSZ,bytes(8))))")
CPR = ("import os,sys,tty\n"
       "tty.setraw(0)\n"
       "os.write(1,b'\\033[6n')\n"
       "r=b''\n"
       "while not r.endswith(b'R'): r+=os.read(0,1)\n"
       "open(sys.argv[1],'wb').write(r)\n")


class TabEnvironment(HomeTest):
    def start(self, **kw):
        d = Daemon(home=self.home, **kw).wait_ready()
        self.daemons.append(d)
        return d

    def new_tab(self, d, cwd):
        self.assertTrue(new_tab_id(d.json("POST", "/tabs", {"cwd": cwd})))
        tabs = wait_until(lambda: (lambda doc: doc["tabs"] if len(doc["tabs"]) == 2 else None)(d.json("GET", "/tabs")[1]),
                          10, "the new tab", d.log)
        return tabs[1]

    def run_in_tab(self, d, index, line, done_file):
        self.assertEqual(d.request("POST", f"/tabs/{index}/input", line + "\n")[0], 200)
        wait_until(lambda: os.path.exists(done_file) and os.path.getsize(done_file) > 0, 10, done_file, d.log)
        time.sleep(0.1)

    def tab_env(self, clear):
        prefs = {"clear_env": True} if clear else None
        d = self.start(prefs=prefs, env={"QV_DAEMON_ONLY": "daemon-own"})
        tab = self.new_tab(d, self.home.root)
        out = os.path.join(self.home.root, "tab")
        self.run_in_tab(d, tab["index"],
                        f"env > {out}.env; python3 -c \"{WINSIZE}\" > {out}.ws; sleep 30 &", out + ".ws")
        with open(out + ".env") as f:
            env = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        with open(out + ".ws") as f:
            winsize = f.read().split()
        return d, tab, env, winsize

    def check_common(self, d, tab, env, winsize):
        self.assertEqual(env.get("TERM"), "xterm-256color")
        self.assertEqual(env.get("COLORTERM"), "truecolor")
        self.assertEqual(env.get("NO_COLOR"), "1")
        self.assertEqual(env.get("CLICOLOR"), "0")
        for name in TELEMETRY:
            self.assertEqual(env.get(name), "1", name)
        self.assertEqual(env.get("_TAB_ID"), tab["id"])
        self.assertEqual(env.get("QUORVANE_API_URL"), d.url)
        self.assertEqual(env.get("QUORVANE_API_TOKEN"), d.token)
        # 80 x 24 cells of 9 x 18 pixels.
        self.assertEqual(winsize, ["24", "80", "720", "432"])

    def test_new_tab_environment_and_window_size(self):
        d, tab, env, winsize = self.tab_env(clear=False)
        self.check_common(d, tab, env, winsize)
        self.assertEqual(env.get("QV_DAEMON_ONLY"), "daemon-own")

    def test_cleared_environment_keeps_the_token_off_command_lines(self):
        d, tab, env, winsize = self.tab_env(clear=True)
        self.check_common(d, tab, env, winsize)
        self.assertNotIn("QV_DAEMON_ONLY", env)
        token = d.token.encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            self.assertNotIn(token, cmdline, f"pid {pid}: {cmdline[:200]!r}")

    def test_cursor_position_report_reaches_the_program(self):
        d = self.start()
        script = os.path.join(self.home.root, "cpr.py")
        with open(script, "w") as f:
            f.write(CPR)
        out = os.path.join(self.home.root, "cpr")
        self.run_in_tab(d, 0, f"clear; python3 {script} {out}", out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"\x1b[1;1R")

    def test_folder_style_of_a_parent_folder(self):
        project = os.path.join(self.home.root, "project")
        below = os.path.join(project, "src", "deep")
        os.makedirs(below)
        d = self.start(prefs={"folder_styles": {project + "/": {"color": "#123456", "badge": "PRJ"}}})
        tab = self.new_tab(d, below)
        self.assertEqual(tab["cwd"], below)
        self.assertEqual(tab.get("badge"), "PRJ")
        status, headers, _ = d.request("GET", f"/tabs/{tab['index']}/output")
        self.assertEqual((status, headers.get("x-tab-bg")), (200, "#123456"))
        status, headers, _ = d.request("GET", "/tabs/0/output")
        self.assertEqual((status, headers.get("x-tab-bg")), (200, "#002451"))


if __name__ == "__main__":
    unittest.main()
