"""A revoked credential stops its viewers at once, whatever they are doing.
On both listeners, a slow viewer in the middle of replaying a large tab and
a burst of viewers still waiting for their replay are closed soon after the
share tokens are rotated (or the master token reset), long before the slow
replay could have ended; none of them receives what the tab printed after
the revocation, and no replay begins after it: a viewer that was waiting
gets at most the frames made before it. A viewer on a credential that still
holds sees what was printed.

From the moment the revocation is answered, the tab prints a marker every
few milliseconds. A waiting viewer's first frame is the preview of the
whole store, its screen with the newest lines at the bottom: a preview made
once the marker was printed shows it, whenever it arrives.

Before, the credential was looked at only at the session's tick, which
never came while a frame was written or a replay waited for its turn: a
slow viewer kept streaming for over a minute and received what the tab
printed after the revocation, and viewers that were waiting got their
preview and the start of their replay after it."""

import os
import time
import unittest

from harness import DaemonTest, Home
from viewer_clients import Viewer, open_together, print_and_wait, stream_path, tls_up

STATUS, PREVIEW = 3, 12
TAB = "4e2b7a19-6c3d-4f80-9b1e-5d7a0c2f3e61"
RO = "ro-" + "7" * 29
# Some 4 MB of base64 text: gzip leaves three quarters of it, so a viewer
# taking 40 kB a second would need over a minute to replay it.
PRINT = "head -c 3000000 /dev/urandom | base64 -w 100"
SLOW_RATE = 40_000
SLOW_RECEIVE_BUFFER = 16_384
BURST = 20
# Printed by the tab, again and again, once the revocation was answered:
# only then does the test write it to the file the tab's printer reads.
MARK = b"revoked-42"
# The tab's printer: every 10 ms it prints what the file holds (nothing
# until the test writes the marker there). It ends with its tab or the
# test's home, and after ten minutes at most.
PRINTER = """import os, sys, time
mark = sys.argv[1]
for _ in range(60000):
    if not os.path.isdir(os.path.dirname(mark)):
        break
    try:
        with open(mark, "rb") as f:
            text = f.read()
    except OSError:
        text = b""
    if text:
        os.write(1, text)
    time.sleep(0.01)
"""
# Generous: the sessions end within a second; the slow replay would have
# taken more than a minute, and before they were closed 50 s after.
ENDED_BOUND_S = 15


class RevokedViewers(DaemonTest):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.write_saved_tabs({"tabs": [{"id": TAB, "name": "shared", "cwd": None, "share_token_ro": RO}],
                                    "active": 0})
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=30, what="the saved tab")
        self.wait_for(lambda: tls_up(self.d), timeout=30, what="the TLS listener")
        printer = os.path.join(self.home.root, "printer.py")
        with open(printer, "w") as f:
            f.write(PRINTER)
        self.mark = os.path.join(self.home.root, "mark")
        print_and_wait(self.d, TAB, f"python3 {printer} {self.mark} & {PRINT}")

    def print_mark(self):
        """From now on the tab prints the marker every few milliseconds."""
        part = self.mark + ".part"
        with open(part, "wb") as f:
            f.write(MARK + b"\n")
        os.replace(part, self.mark)

    def viewer(self, token, tls, **kw):
        v = Viewer(self.d.tls_port if tls else self.d.port, stream_path(TAB, token), tls, watch=MARK, **kw)
        v.start()
        self.addCleanup(v.stop)
        return v

    def revoke_with_viewers(self, revoked_token, kept_token, revoke):
        """Opens, on both listeners, a slow viewer (until it is replaying)
        and a burst of viewers (until each has its status) on
        `revoked_token`, and a viewer on `kept_token`; calls `revoke`, has
        the tab print the marker from then on, and checks what each viewer
        got."""
        witness = self.viewer(kept_token, False)
        slow = [self.viewer(revoked_token, tls, pace=SLOW_RATE, receive_buffer=SLOW_RECEIVE_BUFFER)
                for tls in (False, True)]
        self.wait_for(lambda: all(v.first_output is not None or v.ended for v in slow), timeout=120,
                      what="the slow viewers' replay")
        burst = []
        for tls in (False, True):
            port = self.d.tls_port if tls else self.d.port
            burst += open_together(port, stream_path(TAB, revoked_token), BURST, tls, watch=MARK)
        for v in burst:
            self.addCleanup(v.stop)
        self.wait_for(lambda: all(STATUS in v.types or v.ended for v in burst), timeout=120,
                      what="the burst's statuses")
        waiting = [v for v in burst if v.first_output is None and PREVIEW not in v.types]
        self.assertTrue(waiting, "no viewer of the burst was still waiting for its replay")
        revoke()
        revoked_at = time.monotonic()
        self.print_mark()
        self.wait_for(lambda: witness.saw is not None or witness.ended, timeout=120, what="the marker")
        self.assertIsNotNone(witness.saw, f"the viewer whose credential holds ended: {witness.close} {witness.error!r}")
        ended = self.wait_for(lambda: all(v.ended for v in slow + burst), timeout=120, what="the revoked viewers' end")
        self.assertTrue(ended)
        for name, v in [("slow plain", slow[0]), ("slow TLS", slow[1])] + [(f"burst {i}", v) for i, v in
                                                                          enumerate(burst)]:
            with self.subTest(viewer=name):
                # A viewer that was waiting got only frames made before the
                # revocation: a replay begun after it shows the marker in its
                # preview.
                fault = "its replay began" if v in waiting else "it received what the tab printed"
                self.assertIsNone(v.saw_in, f"{fault} after the revocation: the marker was in it")
                self.assertTrue(v.close is not None or v.cut, f"ended on {v.error!r}")
                if v.close is not None:
                    self.assertEqual(v.close, (1008, "credential revoked"))
                self.assertLess(v.ended - revoked_at, ENDED_BOUND_S, "went on streaming after the revocation")

    def test_rotated_share_tokens_stop_their_viewers_at_once(self):
        def rotate():
            self.assertEqual(self.d.json("POST", "/tabs/rotate-tokens"), (200, {"revoked": 1}))

        self.revoke_with_viewers(RO, self.d.token, rotate)

    def test_a_master_token_reset_stops_its_viewers_at_once(self):
        def reset():
            status, doc = self.d.json("POST", "/master-token/reset")
            self.assertEqual(status, 200)
            self.d.token = doc["token"]

        self.revoke_with_viewers(self.d.token, RO, reset)


if __name__ == "__main__":
    unittest.main()
