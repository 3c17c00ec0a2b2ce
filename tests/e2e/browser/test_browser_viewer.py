"""The viewer page in headless Chromium against the real daemon: the status
line once connected, typed input reaching the tab and its echo shown, a
device-attributes query in the stream answered by nobody, and a read-only
viewer sending no input; then the controls and the connection's fate: the
1008 banner of a read-only daemon with its fixed retry, the back-off after
the daemon goes away, mouse reporting stripped, font fitting, the update
chip, the outbox toast, an oversized pick refused and a pasted image's
name; and a share-token viewer whose outbox links all download, with a
character and a mouse-reporting switch cut across two output frames."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Daemon, DaemonTest, Home  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
ARTIFACTS = os.environ.get("QV_ARTIFACT_DIR", tempfile.gettempdir())


@unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/install-deps)")
class BrowserViewer(DaemonTest):
    def test_stream_input_and_read_only(self):
        # The page over http streams through ws:, over https through wss:
        # on the TLS listener; either way the daemon lives on. Each scheme
        # has a daemon of its own: the tab's answer to the query is typed
        # into its shell and stays on the next prompt.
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
                                 [f"{ws_scheme}://127.0.0.1:{port}/tabs/0/ws?token={d.token}&since=0"])
                self.assertRegex(seen["status"], r"^.+ · 80x24 · \d+B$")
                typed = "".join(seen["inputs"])
                self.assertTrue(typed.startswith(f'echo {scheme}-h""i; printf'), seen["inputs"])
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
