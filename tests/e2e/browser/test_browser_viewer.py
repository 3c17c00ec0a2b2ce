"""The viewer page in headless Chromium against the real daemon: the status
line once connected, typed input reaching the tab and its echo shown, a
device-attributes query in the stream answered by nobody, and a read-only
viewer sending no input; then the controls and the connection's fate: the
1008 banner of a read-only daemon with its fixed retry, the back-off after
the daemon goes away, mouse reporting stripped, font fitting, the update
chip, the outbox toast, an oversized pick refused and a pasted image's
name; and a share-token viewer whose outbox links all download, with a
character and a mouse-reporting switch cut across two output frames; the
first page of a tab whose outbox already holds files announcing only a file
that arrives later; a page that keeps its count true: on a tab that printed
more than its store keeps, when its socket is cut, and across a daemon
restart and a blip."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import HIDE_NFT, Daemon, DaemonTest, Home, numbered_lines_command, wait_until  # noqa: E402
from test_api_matrix import NO_ROOM, RO, RW, TAB_ID, share_stream  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
ARTIFACTS = os.environ.get("QV_ARTIFACT_DIR", tempfile.gettempdir())


@unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/install-deps)")
class BrowserViewer(DaemonTest):
    def test_stream_input_and_read_only(self):
        # The page over http streams through ws:, over https through wss:
        # on the TLS listener; either way the daemon lives on. Each scheme
        # has a daemon of its own: the tab's answer to the query is typed
        # into its shell and stays there unread.
        tls = Daemon().wait_ready()
        self.addCleanup(tls.stop)
        for scheme, d, port, ws_scheme in (("http", self.d, self.d.port, "ws"), ("https", tls, tls.tls_port, "wss")):
            with self.subTest(scheme=scheme):
                shot = os.path.join(ARTIFACTS, f"viewer-{scheme}.png")
                proc = subprocess.run(["node", os.path.join(HERE, "viewer.mjs"), f"{scheme}://127.0.0.1:{port}",
                                       d.token, shot, scheme],
                                      capture_output=True, timeout=900, cwd=SOURCE_DIR)
                self.assertEqual(proc.returncode, 0, proc.stderr.decode())
                seen = json.loads(proc.stdout.decode().strip().splitlines()[-1])
                self.assertNotIn("error", seen, seen.get("error"))
                self.assertEqual(seen["sockets"],
                                 [f"{ws_scheme}://127.0.0.1:{port}/tabs/0/ws?token={d.token}&since=0&store="])
                self.assertRegex(seen["status"], r"^.+ · 80x24 · \d+B$")
                typed = "".join(seen["inputs"])
                self.assertTrue(typed.startswith(f'echo {scheme}-h""i; stty -echo; printf'), seen["inputs"])
                # The query's answer came from the tab's own terminal; the
                # browser terminal sent nothing back.
                self.assertNotIn("\x1b[?", typed)
                # A line the tab printed after the page connected.
                self.assertIn(f"{scheme}-hi", seen["screen"].splitlines())
                self.assertEqual(seen["roInputs"], [])
                self.assertEqual(seen["roHidden"], ["none", "none"])
                self.assertTrue(os.path.exists(shot))
            self.assertIsNone(d.proc.poll(), f"the daemon ended after the page over {scheme}:\n{d.log()}")

    def test_controls_and_reconnects(self):
        ro = Daemon(args=("--read-only",)).wait_ready()
        self.addCleanup(ro.stop)
        big = os.path.join(self.d.home.root, "big.bin")
        with open(big, "wb") as f:
            f.truncate(101 * 1024 * 1024)  # sparse: no 101 MiB written
        cwd = self.d.home.home  # the first tab starts in the daemon's directory
        proc = subprocess.run(["node", os.path.join(HERE, "viewer_controls.mjs"), self.d.url, self.d.token, cwd, big,
                               str(self.d.proc.pid), ro.url, ro.token],
                              capture_output=True, timeout=900, cwd=SOURCE_DIR)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        seen = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("error"))

        self.assertEqual(seen["roDelays"], [30000, 30000, 30000])
        self.assertEqual(seen["roSeen"], {"status": "closed \u00b7 read-only \u00b7 retrying",
                                          "banner": "\U0001f512 READ-ONLY \u2014 retrying every 30 s",
                                          "bannerShown": True})

        self.assertEqual(seen["delays"], [1000, 2000, 4000, 8000, 16000, 30000, 30000])
        self.assertEqual(seen["seen"], {"status": "offline \u00b7 reconnecting\u2026",
                                        "banner": "\u26a0 DISCONNECTED \u2014 INPUT NOT REACHING SERVER",
                                        "bannerShown": True})

        # floor((width - 12) / 80 columns / 0.6), held to 8..18.
        self.assertEqual((seen["font1000"], seen["font700"], seen["font400"]), (18, 14, 8))
        self.assertEqual(seen["mouseMode"], "none")
        self.assertEqual(seen["inputsAfterClick"], [])

        self.assertFalse(seen["chipShownCurrent"])
        self.assertTrue(seen["chipShownStale"])
        self.assertEqual(seen["outboxToast"], "\U0001f4e5 1 new file in outbox/")
        self.assertEqual(seen["bigToast"], "big.bin: too large (101 MiB > 100 MiB limit)")
        self.assertEqual(seen["bigUploads"], [])

        self.assertEqual(len(seen["pasteUploads"]), 1, seen["pasteUploads"])
        name = re.search(r"[?&]name=([^&]+)", seen["pasteUploads"][0]).group(1)
        self.assertRegex(name, r"^pasted-\d{8}-\d{6}\.png$")
        self.assertEqual(seen["pasteTyped"], [f"inbox/{name} "])
        self.assertTrue(os.path.isfile(os.path.join(cwd, "inbox", name)))


@unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/install-deps)")
class ShareViewer(unittest.TestCase):
    RW = "rw-" + "7" * 29
    RO = "ro-" + "8" * 29
    TAB_ID = "0d5c8f4e-2a61-4b7e-9c3d-6e1f2a9b8c70"
    FILES = {"report \u20ac 1.txt": "first\n", "sub/deep+name.txt": "second\n"}

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        work = os.path.join(self.home.root, "work")
        for rel, text in self.FILES.items():
            path = os.path.join(work, "outbox", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        saved = os.path.join(self.home.home, ".local", "quorvane", "tabs.json")
        os.makedirs(os.path.dirname(saved))
        with open(saved, "w") as f:
            json.dump({"tabs": [{"id": self.TAB_ID, "name": "Terminal", "cwd": work,
                                 "share_token_rw": self.RW, "share_token_ro": self.RO}], "active": 0}, f)
        self.d = Daemon(home=self.home).wait_ready()
        self.addCleanup(self.d.stop)

    def test_outbox_links_and_frames_cut_anywhere(self):
        proc = subprocess.run(["node", os.path.join(HERE, "viewer_stream.mjs"), self.d.url, self.TAB_ID, self.RW,
                               self.RO], capture_output=True, timeout=900, cwd=SOURCE_DIR)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        seen = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("error"))
        want = sorted((os.path.basename(rel), 200, text) for rel, text in self.FILES.items())
        for kind in ("rwLinks", "roLinks"):
            got = sorted((link["name"], link["status"], link["body"]) for link in seen[kind])
            self.assertEqual(got, want, kind)
        lines = seen["screen"].splitlines()
        self.assertIn("\u20ac split", lines)
        self.assertNotIn("\ufffd", seen["screen"])
        self.assertIn("done-42", lines)
        self.assertEqual(seen["mouseMode"], "none")


@unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/install-deps)")
class OutboxNotice(unittest.TestCase):
    """The first page of a tab since the daemon started, on a tab whose
    outbox already holds files: its first status counts them, so no toast
    announces them; a file that arrives later is announced."""

    TAB_ID = "5e8a2c71-9d34-4f0b-b6a1-3c7e2d9f4a18"

    def test_only_files_that_arrive_later_are_announced(self):
        home = Home()
        self.addCleanup(home.cleanup)
        work = os.path.join(home.root, "work")
        outbox = os.path.join(work, "outbox")
        os.makedirs(outbox)
        for name in ("a.txt", "b.txt", "c.txt"):
            with open(os.path.join(outbox, name), "w") as f:
                f.write(name)
        home.write_saved_tabs({"tabs": [{"id": self.TAB_ID, "name": "outbox", "cwd": work}], "active": 0})
        d = Daemon(home=home).wait_ready()
        self.addCleanup(d.stop)
        wait_until(lambda: d.json("GET", "/tabs")[1].get("tabs"), 15, "the saved tab", d.log)
        proc = subprocess.run(["node", os.path.join(HERE, "viewer_outbox.mjs"), d.url, self.TAB_ID, d.token, outbox],
                              capture_output=True, timeout=900, cwd=SOURCE_DIR)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        seen = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("error"))
        self.assertEqual(seen["firstBadge"], "3")
        self.assertEqual(seen["before"], [])
        self.assertEqual(seen["badgeBefore"], "3")
        self.assertEqual(seen["after"], ["\U0001f4e5 1 new file in outbox/"])
        self.assertEqual(seen["badgeAfter"], "4")


@unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/install-deps)")
class SharePageLimits(unittest.TestCase):
    """A share page the daemon turns away for want of room shows why and
    backs off; a page on the read-only share token sends no input."""

    LIMIT = 256

    def daemon(self, wrapper=()):
        home = Home()
        self.addCleanup(home.cleanup)
        home.write_saved_tabs({"tabs": [{"id": TAB_ID, "name": "share", "cwd": home.root,
                                         "share_token_rw": RW, "share_token_ro": RO}], "active": 0})
        d = Daemon(home=home, wrapper=wrapper).wait_ready()
        self.addCleanup(d.stop)
        wait_until(lambda: d.json("GET", "/tabs")[1].get("tabs"), 15, "the saved tab", d.log)
        return d

    def test_no_room_backs_off_and_read_only_types_nothing(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit program here")
        full = self.daemon((prlimit, f"--nofile={self.LIMIT}:{self.LIMIT}", "--", *HIDE_NFT))
        holders = []
        self.addCleanup(lambda: [ws.sock.close() for ws in holders])
        for _ in range(self.LIMIT + 50):
            ws, refusal = share_stream("plain", full.port)
            if refusal:
                self.assertEqual(refusal, NO_ROOM)
                break
            holders.append(ws)
        else:
            self.fail("no share-link stream was refused")
        room = self.daemon()
        proc = subprocess.run(["node", os.path.join(HERE, "viewer_refused.mjs"), full.url, room.url, TAB_ID, RO],
                              capture_output=True, timeout=900, cwd=SOURCE_DIR)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        seen = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("error"))
        self.assertEqual(seen["fullDelays"], [1000, 2000, 4000, 8000, 16000])
        reason = NO_ROOM[1]
        self.assertEqual(seen["fullSeen"], {"status": f"offline \u00b7 {reason} \u00b7 reconnecting\u2026",
                                            "banner": f"\u26a0 {reason.upper()} \u2014 INPUT NOT REACHING SERVER",
                                            "bannerShown": True})
        self.assertEqual(seen["roInputs"], [])
        self.assertEqual(seen["roDelays"], [])
        self.assertTrue(seen["roStdinDisabled"])


# 102 bytes on the wire: "N", eight digits, a space, 90 letters, CR LF. The
# first of a command's lines follows the shell's terminal modes on its row.
LINE = re.compile(r"(?m)(?:^|\r)N(\d{8}) x{90}\r$")


class Page:
    """One viewer page kept open in Chromium (viewer_count.mjs)."""

    def __init__(self, test):
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "viewer_count.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, cwd=SOURCE_DIR, text=True)
        test.addCleanup(self.quit)
        self.test = test

    def do(self, op, **kw):
        self.proc.stdin.write(json.dumps(dict(op=op, **kw)) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline() or '{"error": "the page script ended"}')
        self.test.assertNotIn("error", answer, answer.get("error"))
        return answer

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"op": "quit"}\n')
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


@unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/install-deps)")
class PageCount(unittest.TestCase):
    """What the page shows since its terminal was last cleared holds every
    numbered line the tab printed from where it starts, once and in order."""

    TAB_ID = "9b4e7f21-5c3a-4d8e-a1f6-0e2d3c4b5a69"

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.write_saved_tabs({"tabs": [{"id": self.TAB_ID, "name": "count", "cwd": self.home.root}],
                                    "active": 0})
        self.d = Daemon(home=self.home).wait_ready()
        self.addCleanup(lambda: self.d.stop())
        self.printed = 0
        self.marks = 0

    def print_lines(self, n):
        """Types a loop printing the next `n` numbered lines; returns the
        marker the shell prints after them."""
        first, self.printed = self.printed + 1, self.printed + n
        self.marks += 1
        cmd, mark = numbered_lines_command(first, self.printed, self.marks)
        wait_until(lambda: self.d.request("POST", f"/tabs/by-id/{self.TAB_ID}/input", body=cmd)[0] == 200,
                   30, "the input taken", self.d.log)
        return mark

    def view_url(self, scheme):
        base = self.d.url if scheme == "http" else f"https://127.0.0.1:{self.d.tls_port}"
        return f"{base}/tabs/by-id/{self.TAB_ID}/view?token={self.d.token}"

    def check_shown(self, page, first):
        """The page shows the lines from `first` (or earlier) to the last
        printed, each once and in order."""
        seen = [int(n) for n in LINE.findall(page.do("shown")["text"])]
        self.assertTrue(seen, "no numbered line shown")
        self.assertLessEqual(seen[0], first)
        self.assertEqual(seen, list(range(seen[0], self.printed + 1)), "lines repeated, missing or out of order")

    def restart(self, how):
        ports = (self.d.port, self.d.tls_port)
        if how == "graceful":
            self.d.signal(signal.SIGTERM)
            self.assertEqual(self.d.wait_exit(timeout=60), 0)
        else:
            os.killpg(self.d.proc.pid, signal.SIGKILL)
            self.d.proc.wait()
        self.d.stop()
        self.d = Daemon(home=self.home, ports=ports).wait_ready()

    def test_cut_after_the_store_dropped(self):
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                # More than the store keeps: its oldest bytes are gone.
                mark = self.print_lines(70_000)
                page = Page(self)
                page.do("open", url=self.view_url(scheme))
                page.do("wait", text=mark)
                page.do("cut")
                mark = self.print_lines(20)
                page.do("wait", text=mark)
                self.check_shown(page, self.printed - 19)
                sockets = page.do("sockets")["sockets"]
                self.assertTrue(sockets[0].endswith("since=0&store="), sockets[0])
                self.assertRegex(sockets[-1], r"since=\d{7,}&store=[0-9a-f]{16}$")
                page.quit()

    def test_open_across_a_restart_and_a_blip(self):
        page = Page(self)
        page.do("open", url=self.view_url("http"))
        for how in ("graceful", "kill"):
            with self.subTest(restart=how):
                page.do("wait", text=self.print_lines(50))
                self.restart(how)
                # Printed while the page is away, then during a blip.
                away = self.printed + 1
                page.do("wait", text=self.print_lines(20))
                page.do("cut")
                page.do("wait", text=self.print_lines(20))
                self.check_shown(page, away)
