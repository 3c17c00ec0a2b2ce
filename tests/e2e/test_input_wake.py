"""Input posted to a daemon gone idle (its loop waiting 250 ms at a time)
reaches its tab, and its echo shows in the tab's output.

That the route's wake-up, not the end of the idle wait, brings it is held
where no clock is needed: the input route raises the wake-up
(tests/api/handler_test.cpp) and a wake-up ends an idle wait of half a
minute (tests/headless/main_loop_test.cpp). Measured here against the 250 ms
wait, the time would be the loaded machine's as much as the daemon's."""

import os
import time
import unittest

from harness import DaemonTest

IDLE_SECONDS = 2.6  # past the 2 s activity window: the loop waits 250 ms at a time
# A bound against a hang only.
BOUND = 60


class InputWake(DaemonTest):
    def test_input_to_an_idle_daemon_is_typed(self):
        marker = os.path.join(self.d.home.root, "typed")
        # Wait for the first tab to be published, then let the daemon go idle.
        def published():
            status, _, _ = self.d.request("POST", "/tabs/0/input", body=b"")
            return status if status != 404 else None

        status = self.wait_for(published, what="the tab to be published")
        self.assertEqual(status, 200)
        time.sleep(IDLE_SECONDS)
        status, _, body = self.d.request("POST", "/tabs/0/input", body=f"touch {marker}\n".encode())
        self.assertEqual(status, 200, body)
        self.wait_for(lambda: os.path.exists(marker), timeout=BOUND, what="the typed command's file")

    def test_echo_of_input_to_an_idle_daemon_shows(self):
        marker = "WAKE" + "MARK"
        self.wait_for(lambda: self.d.request("GET", "/tabs/0/output")[0] == 200, what="the output route")
        time.sleep(IDLE_SECONDS)
        status, _, body = self.d.request("POST", "/tabs/0/input", body=f"echo {marker}$((6*7))\n".encode())
        self.assertEqual(status, 200, body)
        self.wait_for(lambda: f"{marker}42".encode() in self.d.request("GET", "/tabs/0/output")[2],
                      timeout=BOUND, what="the echo in the output")


if __name__ == "__main__":
    unittest.main()
