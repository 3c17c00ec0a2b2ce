"""Another host's text on this host's terminal: a stand-in peer whose tab
list, output, file reply and board carry escape sequences, bells, carriage
returns and NULs. Every client command that prints them (the remote family,
gossip, the board and task commands, fleet, take) shows their control
characters escaped; only `remote attach` mirrors the tab's output as it is."""

import http.server
import json
import os
import re
import select
import subprocess
import time
import unittest
import urllib.parse

from harness import ClientOnPty, DaemonTest, LoopbackHttpServer, binary_path, spawn

# Each hostile text from the peer, and how a terminal must be shown it.
NAME = ("\x1b]0;PWNED\x07\x1b[2Jevil", "\\u{1b}]0;PWNED\\u{7}\\u{1b}[2Jevil")
CWD = ("/x\x1b[31m", "/x\\u{1b}[31m")
STATE = ("\u009b31mbusy", "\\u{9b}31mbusy")
TAB_ID = ("\x1b[2J0000-1111-2222", "\\u{1b}[2J0000")  # shown by its first 8 bytes
OUTPUT = (b"\x1b]0;PWNED\x07hello\r\n", "\\u{1b}]0;PWNED\\u{7}hello")
STORED = ("/x\x1b[31m/inbox/f.txt", "/x\\u{1b}[31m/inbox/f.txt")
ORIGIN = ("../../x\n\x00\"y", "../../x\\n\\0\"y")
TASK = ("t1\x07", "t1\\u{7}")
TITLE = ("job\rDONE\x1b[8m", "job\\rDONE\\u{1b}[8m")
AGENT = ("\x1b[5mbob", "\\u{1b}[5mbob")
TOPIC = ("\x07topic", "\\u{7}topic")
FROM = ("eve\x1b[0m", "eve\\u{1b}[0m")
MSG = ("two\nlines\x1b[2J", "two\nlines\\u{1b}[2J")  # a note's lines stay lines

# C0 and C1 controls but the line feed.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")


class HostilePeer(LoopbackHttpServer):
    """A peer quorvane as far as the client commands ask: GET /tabs, a tab's
    output, uploads, the blackboard (pull and push) and leases."""

    def __init__(self):
        peer = self
        self.notes = [
            {"ts": 5, "kind": "note", "msg": MSG[0], "from": FROM[0], "topic": TOPIC[0], "id": "P-5-1",
             "origin": ORIGIN[0]},
            {"ts": 6, "kind": "announce", "msg": TITLE[0], "task": TASK[0], "from": "ann", "id": "P-6-1",
             "origin": ORIGIN[0]},
            {"ts": 7, "kind": "announce", "msg": "taken job", "task": "t2", "from": "ann", "id": "P-7-1",
             "origin": ORIGIN[0]},
            {"ts": 8, "kind": "award", "msg": "", "task": "t2", "to": AGENT[0], "from": "ann", "id": "P-8-1",
             "origin": ORIGIN[0]},
        ]

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, body, headers=()):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/tabs":
                    self.reply({"tabs": [{"index": 0, "id": TAB_ID[0], "name": NAME[0], "cwd": CWD[0],
                                          "agent_state": STATE[0], "active": True}]})
                elif url.path == "/tabs/0/output":
                    since = int(urllib.parse.parse_qs(url.query).get("since", ["0"])[0])
                    body = OUTPUT[0] if since < len(OUTPUT[0]) else b""
                    self.reply(body, [("X-Output-Length", str(len(OUTPUT[0]))), ("X-Output-Start", "0"),
                                      ("X-Output-Crc", "1")])
                elif url.path == "/blackboard":
                    self.reply({"origin": ORIGIN[0], "entries": peer.notes})
                else:
                    self.send_error(404)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/tabs/0/files":
                    self.reply({"path": STORED[0]})
                elif url.path == "/blackboard":
                    self.reply({"merged": 0})
                elif url.path in ("/claims", "/claims/release", "/tabs/0/input"):
                    self.reply({})
                else:
                    self.send_error(404)

        super().__init__(Handler)


class PeerTextOnTheTerminal(DaemonTest):
    def setUp(self):
        super().setUp()
        self.peer = HostilePeer()
        self.addCleanup(self.peer.stop)
        path = os.path.join(self.d.home.config_dir, "preferences.json")
        with open(path) as f:
            prefs = json.load(f)
        prefs["remote_endpoints"] = [{"id": "e1", "label": "lab", "url": self.peer.url, "token": "peer-token",
                                      "cert_sha256": ""}]
        self.d.home.write_preferences(prefs)

    def shown(self, *args, env=None):
        """Runs a client command; fails on any raw control character in what
        it prints; returns (code, stdout, stderr)."""
        code, out, err = self.d.cli(*args, env=env, timeout=30)
        for stream, text in (("stdout", out), ("stderr", err)):
            self.assertIsNone(RAW_CONTROL.search(text), f"{args}: raw control character on {stream}: {text!r}")
        return code, out, err

    def test_remote_family(self):
        code, out, err = self.shown("remote", "test", "lab")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[2], f"  #0   {NAME[1]:<24} cwd={CWD[1]} [{STATE[1]}]")

        code, _, err = self.shown("remote", "attach", "lab", "nosuch")
        self.assertEqual(code, 1)
        self.assertTrue(err.endswith(f"no tab matched \"nosuch\" \u2014 available: {NAME[1]}\n"), err)

        work = os.path.join(self.d.home.root, "work")
        os.makedirs(work)
        with open(os.path.join(work, "f.txt"), "wb") as f:
            f.write(b"abc")
        code, out, err = self.shown("remote", "put", "lab", os.path.join(work, "f.txt"), "--tab", "#0")
        self.assertEqual((code, out, err), (0, f"\u2713 uploaded 3 bytes \u2192 {STORED[1]}\n", ""))
        code, _, err = self.shown("remote", "get", "lab", "f.txt", "--tab", "nosuch")
        self.assertEqual(err, f"quorvane remote get: no tab matched \"nosuch\" \u2014 available: {NAME[1]}\n")

    def test_remote_watch(self):
        proc = spawn([binary_path(), "remote", "watch", "lab"], env=self.d.home.env(),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            lines = [proc.stdout.readline().decode() for _ in range(4)]
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        for line in lines:
            self.assertIsNone(RAW_CONTROL.search(line), repr(line))
        self.assertEqual(lines[2], f"  #0   {NAME[1]:<24} cwd={CWD[1]} [{STATE[1]}]\n")
        self.assertEqual(lines[3], f"[{TAB_ID[1]}] +{len(OUTPUT[0])} bytes (len={len(OUTPUT[0])}) {OUTPUT[1]}\n")

    def test_remote_attach(self):
        with ClientOnPty(self.d.home, "remote", "attach", "lab", "#0") as c:
            mirrored = b""
            deadline = time.monotonic() + 15
            while b"hello" not in mirrored and time.monotonic() < deadline:
                if select.select([c.master], [], [], 0.2)[0]:
                    mirrored += os.read(c.master, 4096)
            # The mirror is the remote terminal itself, escapes and all.
            self.assertIn(OUTPUT[0].rstrip(), mirrored)
            os.write(c.master, b"\x11")
            self.assertEqual(c.proc.wait(timeout=10), 0)
            err = c.proc.stderr.read().decode()
        self.assertIsNone(RAW_CONTROL.search(err), repr(err))
        self.assertIn(f"Attached to {NAME[1]} (#0, id={TAB_ID[1]}). Ctrl-Q to detach.\n", err)

    def test_gossip_and_the_board(self):
        self.assertEqual(self.shown("gossip", "--pull-only"), (0, f"lab ({ORIGIN[1]}): pulled 4 pushed 0\n", ""))

        code, out, _ = self.shown("notes")
        self.assertEqual(code, 0)
        self.assertIn(f"[{TOPIC[1]}] {FROM[1]}: {MSG[1]}\n", out)

        code, out, _ = self.shown("tasks")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"(?m)^\[" + re.escape(TASK[1]) + r"\] open +- +" + re.escape(TITLE[1]) + "$")
        self.assertRegex(out, r"(?m)^\[t2\] awarded +" + re.escape(AGENT[1]) + " +taken job$")

        code, out, _ = self.shown("fleet")
        self.assertEqual((code, out), (0, f"{AGENT[1]} \u2192 taken job  [NO LEASE]\n"))

        # The open task's home is the peer, named by the origin it gave.
        code, out, err = self.shown("take", env={"QUORVANE_AGENT": "alice"})
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith(f"(leased task:{TASK[1]} for 900s as alice, from its home host {ORIGIN[1]})\n"),
                        out)


if __name__ == "__main__":
    unittest.main()
