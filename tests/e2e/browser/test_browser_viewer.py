"""The viewer page in headless Chromium against the real daemon: the status
line once connected, typed input reaching the tab and its echo shown, a
device-attributes query in the stream answered by nobody, and a read-only
viewer sending no input; then the controls and the connection's fate: the
1008 banner of a read-only daemon with its fixed retry, the back-off after
the daemon goes away, mouse reporting stripped, font fitting, the update
chip, the outbox toast, an oversized pick refused and a pasted image's
name."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Daemon, DaemonTest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
ARTIFACTS = os.environ.get("QV_ARTIFACT_DIR", tempfile.gettempdir())


@unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/install-deps)")
class BrowserViewer(DaemonTest):
    def test_stream_input_and_read_only(self):
        shot = os.path.join(ARTIFACTS, "viewer.png")
        proc = subprocess.run(["node", os.path.join(HERE, "viewer.mjs"), self.d.url, self.d.token, shot],
                              capture_output=True, timeout=120, cwd=SOURCE_DIR)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        seen = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("error"))
        self.assertRegex(seen["status"], r"^.+ · 80x24 · \d+B$")
        typed = "".join(seen["inputs"])
        self.assertTrue(typed.startswith('echo h""i; printf'), seen["inputs"])
        # The query's answer came from the tab's own terminal; the browser
        # terminal sent nothing back.
        self.assertNotIn("\x1b[?", typed)
        self.assertIn("hi", seen["screen"].splitlines())
        self.assertEqual(seen["roInputs"], [])
        self.assertEqual(seen["roHidden"], ["none", "none"])
        self.assertTrue(os.path.exists(shot))

    def test_controls_and_reconnects(self):
        ro = Daemon(args=("--read-only",)).wait_ready()
        self.addCleanup(ro.stop)
        big = os.path.join(self.d.home.root, "big.bin")
        with open(big, "wb") as f:
            f.truncate(101 * 1024 * 1024)  # sparse: no 101 MiB written
        cwd = self.d.home.home  # the first tab starts in the daemon's directory
        proc = subprocess.run(["node", os.path.join(HERE, "viewer_controls.mjs"), self.d.url, self.d.token, cwd, big,
                               str(self.d.proc.pid), ro.url, ro.token],
                              capture_output=True, timeout=180, cwd=SOURCE_DIR)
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
