"""A revoked credential stops its viewers at once, whatever they are doing.
On both listeners, a slow viewer in the middle of replaying a large tab and
a burst of viewers still waiting for their replay are closed soon after the
share tokens are rotated (or the master token reset), long before the slow
replay could have ended; none of them receives what the tab printed after
the revocation, and those that were waiting get nothing of their replay. A
viewer on a credential that still holds sees what was printed.

Before, the credential was looked at only at the session's tick, which
never came while a frame was written or a replay waited for its turn: a
slow viewer kept streaming for over a minute and received what the tab
printed after the revocation, and viewers that were waiting got their
preview and the start of their replay after it."""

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
# Typed once the revocation was answered; the echo of the typed line holds
# only the arithmetic, never the marker itself.
MARK_COMMAND = "echo revoked-$((6*7))\r"
MARK = b"revoked-42"
# Generous: the sessions end within a second; the slow replay would have
# taken more than a minute, and before they were closed 50 s after.
ENDED_BOUND_S = 15
# How late a frame that left before the revocation may still be read, on a
# loaded machine with many viewer threads; queued replays (one after
# another, a preview each) would start well after it.
UNDER_WAY_S = 2


class RevokedViewers(DaemonTest):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.write_saved_tabs({"tabs": [{"id": TAB, "name": "shared", "cwd": None, "share_token_ro": RO}],
                                    "active": 0})
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=30, what="the saved tab")
        self.wait_for(lambda: tls_up(self.d), timeout=30, what="the TLS listener")
        print_and_wait(self.d, TAB, PRINT)

    def viewer(self, token, tls, **kw):
        v = Viewer(self.d.tls_port if tls else self.d.port, stream_path(TAB, token), tls, watch=MARK, **kw)
        v.start()
        self.addCleanup(v.stop)
        return v

    def revoke_with_viewers(self, revoked_token, kept_token, revoke):
        """Opens, on both listeners, a slow viewer (until it is replaying)
        and a burst of viewers (until each has its status) on
        `revoked_token`, and a viewer on `kept_token`; calls `revoke`, has
        the tab print the marker, and checks what each viewer got."""
        witness = self.viewer(kept_token, False)
        slow = [self.viewer(revoked_token, tls, pace=SLOW_RATE, receive_buffer=SLOW_RECEIVE_BUFFER)
                for tls in (False, True)]
        self.wait_for(lambda: all(v.first_output is not None or v.ended for v in slow), timeout=120,
                      what="the slow viewers' replay")
        burst = []
        for tls in (False, True):
            port = self.d.tls_port if tls else self.d.port
            burst += open_together(port, stream_path(TAB, revoked_token), BURST, tls)
        for v in burst:
            self.addCleanup(v.stop)
        self.wait_for(lambda: all(STATUS in v.types or v.ended for v in burst), timeout=120,
                      what="the burst's statuses")
        waiting = [v for v in burst if v.first_output is None and PREVIEW not in v.types]
        self.assertTrue(waiting, "no viewer of the burst was still waiting for its replay")
        revoke()
        revoked_at = time.monotonic()
        self.assertEqual(self.d.request("POST", f"/tabs/by-id/{TAB}/input", body=MARK_COMMAND)[0], 200)
        self.wait_for(lambda: witness.saw is not None or witness.ended, timeout=120, what="the marker")
        self.assertIsNotNone(witness.saw, f"the viewer whose credential holds ended: {witness.close} {witness.error!r}")
        ended = self.wait_for(lambda: all(v.ended for v in slow + burst), timeout=120, what="the revoked viewers' end")
        self.assertTrue(ended)
        for name, v in [("slow plain", slow[0]), ("slow TLS", slow[1])] + [(f"burst {i}", v) for i, v in
                                                                          enumerate(burst)]:
            with self.subTest(viewer=name):
                self.assertIsNone(v.saw, "received what the tab printed after the revocation")
                self.assertTrue(v.close is not None or v.cut, f"ended on {v.error!r}")
                if v.close is not None:
                    self.assertEqual(v.close, (1008, "credential revoked"))
                self.assertLess(v.ended - revoked_at, ENDED_BOUND_S, "went on streaming after the revocation")
                if v in waiting and v.first_output is not None:
                    # Its turn came between the look and the revocation (its
                    # first frame left before it): that frame arrives with
                    # the revocation's answer, then the close. No replay
                    # starts after the revocation.
                    self.assertLess(v.first_output - revoked_at, UNDER_WAY_S, "its replay began after the revocation")
                    self.assertLessEqual(v.first_output, v.ended)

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
