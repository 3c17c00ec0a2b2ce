"""The viewer page in headless Chromium against the real daemon: the status
line once connected, typed input reaching the tab and its echo shown, a
device-attributes query in the stream answered by nobody, and a read-only
viewer sending no input."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import DaemonTest  # noqa: E402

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
