"""Input posted to an idle daemon reaches its tab through the wake-up, well
before the idle loop's 250 ms wait would have ended."""

import os
import time
import unittest

from harness import DaemonTest

IDLE_SECONDS = 2.6  # past the 2 s activity window: the loop waits 250 ms at a time
# The idle loop's wait: input that waited for it to end was not woken for.
LIMIT_SECONDS = 0.25


class InputWake(DaemonTest):
    def test_input_to_an_idle_daemon_is_typed_at_once(self):
        marker = os.path.join(self.d.home.root, "typed")
        # Wait for the first tab to be published, then let the daemon go idle.
        def published():
            status, _, _ = self.d.request("POST", "/tabs/0/input", body=b"")
            return status if status != 404 else None

        status = self.wait_for(published, what="the tab to be published")
        self.assertEqual(status, 200)
        time.sleep(IDLE_SECONDS)
        start = time.monotonic()
        status, _, body = self.d.request("POST", "/tabs/0/input", body=f"touch {marker}\n".encode())
        self.assertEqual(status, 200, body)
        while not os.path.exists(marker) and time.monotonic() - start < 5:
            time.sleep(0.002)
        elapsed = time.monotonic() - start
        self.assertTrue(os.path.exists(marker), self.d.log())
        self.assertLess(elapsed, LIMIT_SECONDS, f"input took {elapsed * 1000:.0f} ms")

    def test_echo_of_input_to_an_idle_daemon_shows_at_once(self):
        marker = "WAKE" + "MARK"
        self.wait_for(lambda: self.d.request("GET", "/tabs/0/output")[0] == 200, what="the output route")
        time.sleep(IDLE_SECONDS)
        start = time.monotonic()
        status, _, body = self.d.request("POST", "/tabs/0/input", body=f"echo {marker}$((6*7))\n".encode())
        self.assertEqual(status, 200, body)
        seen = False
        while time.monotonic() - start < 5:
            _, _, out = self.d.request("GET", "/tabs/0/output")
            if f"{marker}42".encode() in out:
                seen = True
                break
            time.sleep(0.005)
        elapsed = time.monotonic() - start
        self.assertTrue(seen, self.d.log())
        self.assertLess(elapsed, LIMIT_SECONDS, f"echo took {elapsed * 1000:.0f} ms")


if __name__ == "__main__":
    unittest.main()
