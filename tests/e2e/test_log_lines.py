"""Text a request carries reaches the daemon's standard error only as part
of one record's line: a tab name sent by another host with the peer token
and an agent's session id holding an escape sequence, a bell, a carriage
return, a line feed with a forged record behind it and a C1 control each
stay on their record's one line, their control characters written escaped,
while the log route keeps the text as it came. The client commands that
show that name and those records print them the same way."""

import os
import re

from harness import DaemonTest

FORGED = "[2026-01-01T00:00:00Z WARN  quorvane] forged"
HOSTILE = f"x\x1b]0;T\x07\r\n{FORGED}\u009b1m"
# What the hostile text must look like on its line.
SHOWN = "x\\u{1b}]0;T\\u{7}\\r\\n" + FORGED + "\\u{9b}1m"
# Every control character but the line feed that ends a record, as bytes:
# C0, DEL, and C1 as UTF-8.
RAW_CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
RECORD_START = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ")
# A record's line as `logs` prints it.
CLIENT_RECORD_START = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (ERROR|WARN |INFO ) ")
RENAMED = "API: renaming tab 0 to "


class LogLines(DaemonTest):
    def setUp(self):
        self.d = self.start_daemon(env={"QUORVANE_LOG": "info"})
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=30, what="the first tab")

    def peer_token(self):
        # The daemon makes its peer token when a request first needs it.
        self.d.request("GET", "/blackboard", headers={"Authorization": "Bearer not-a-token"}, token=False)
        with open(os.path.join(self.d.home.state_dir, "remote.token")) as f:
            return f.read().strip()

    def raw_log(self):
        self.d.log()  # flushes
        with open(self.d.log_path, "rb") as f:
            return f.read()

    def rename_from_another_host(self):
        status, _, _ = self.d.request("POST", "/tabs/0/rename", {"name": HOSTILE}, token=self.peer_token())
        self.assertEqual(status, 200)

    def test_a_request_text_stays_on_its_record_line(self):
        tab_id = self.d.json("GET", "/tabs")[1]["tabs"][0]["id"]
        self.rename_from_another_host()
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tab_id}/status",
                                     body={"state": "waiting", "sessionId": HOSTILE})[0], 200)
        wanted = {"rename": RENAMED + SHOWN, "status": "session=" + SHOWN}
        self.wait_for(lambda: all(w[:w.index(SHOWN) + 1] in self.d.log() for w in wanted.values()), timeout=30,
                      what="both records on standard error")

        raw = self.raw_log()
        self.assertIsNone(RAW_CONTROL.search(raw), "a raw control character reached standard error")
        lines = raw.decode("utf-8").split("\n")
        for what, text in wanted.items():
            with self.subTest(record=what):
                holding = [line for line in lines if text in line]
                self.assertEqual(len(holding), 1, holding)
                self.assertRegex(holding[0], RECORD_START)
        self.assertFalse([line for line in lines if line.startswith(FORGED)], "a forged record line")

        # The ring serves the text as it came.
        status, doc = self.d.json("GET", "/logs?lines=500")
        self.assertEqual(status, 200)
        messages = [line["msg"] for line in doc["lines"]]
        self.assertIn(RENAMED + HOSTILE, messages)
        self.assertTrue(any("session=" + HOSTILE in m for m in messages), messages)

    def test_the_client_prints_it_escaped(self):
        self.rename_from_another_host()
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1]["tabs"][0]["name"] == HOSTILE, timeout=30,
                      what="the new name")
        self.wait_for(lambda: RENAMED + SHOWN in self.d.log(), timeout=30, what="the record on standard error")
        for args in (("tabs",), ("stats", "0"), ("peers", "--all"), ("logs", "--lines", "500")):
            with self.subTest(command=args):
                code, out, err = self.d.cli(*args)
                self.assertEqual((code, err), (0, ""))
                self.assertIsNone(RAW_CONTROL.search(out.encode()), f"a raw control character: {out!r}")
                self.assertIn(SHOWN, out)

        # One line per record, and the renaming record's text as standard
        # error shows it.
        lines = out.splitlines()
        self.assertEqual([line for line in lines if not CLIENT_RECORD_START.match(line)], [])
        holding = [line for line in lines if RENAMED + SHOWN in line]
        self.assertEqual(len(holding), 1, holding)
        on_stderr = [line for line in self.d.log().split("\n") if RENAMED + SHOWN in line]
        self.assertEqual(holding[0].split(": ", 1)[1], on_stderr[0].split("] ", 1)[1])
