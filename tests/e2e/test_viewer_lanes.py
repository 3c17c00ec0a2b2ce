"""Viewers share their lanes fairly. Each credential (the master token, each
share link) has a lane of its own for its viewers' work, and in each lane
an open viewer's live output is apart from new viewers' replays:

- while one link holder keeps a hundred viewers of a 4 MB tab reopening,
  another link's viewer of another tab gets its first output within a
  second, and a viewer of a third tab, open on that tab's own link, gets
  its live lines without a pause of a second; neither is let go;
- while a hundred and fifty master-token viewers open the 4 MB tab at
  once, reading at full speed, an open master-token viewer of the third tab gets its live
  lines without a pause of a second.

Before, every share link's viewers queued on a listener's two share-token
workers, and every master-token viewer's on two others; the box count of
the third tab waited in that queue and held its viewer's output meanwhile.
"""

import time
import unittest

from harness import DaemonTest, Home
from viewer_clients import (ReopenFlood, Viewer, open_together, print_and_wait, print_lines_forever,
                            stream_path)

# A bound on what a viewer waits for (its first output, its next live
# line): what the queues made it took one to several seconds, against tens
# of milliseconds without them, also beside eight busy loops.
BOUND_S = 1.0
# How long the viewers are watched once the flood or the openings began.
WINDOW_S = 4.0
FLOOD_VIEWERS = 100
# The flood runs this long before the other link's viewer asks.
FLOOD_LEAD_S = 1.0
# With fifty, the queue an open viewer's box count waited in before held it
# past the bound in some runs only; with a hundred and fifty, in every run.
OPENERS = 150

FLOOD = "6a1d0e2c-4b7f-4c33-9e5a-0f2b8c7d1e01"
OTHER = "6a1d0e2c-4b7f-4c33-9e5a-0f2b8c7d1e02"
FOLLOWED = "6a1d0e2c-4b7f-4c33-9e5a-0f2b8c7d1e03"


def ro_token(tab_id):
    return "ro-" + tab_id[-2:] * 14 + "x"


class ViewerLanes(DaemonTest):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        tabs = [{"id": tab_id, "name": name, "cwd": None, "share_token_rw": "rw-" + tab_id[-2:] * 14 + "y",
                 "share_token_ro": ro_token(tab_id)}
                for tab_id, name in ((FLOOD, "flood"), (OTHER, "other"), (FOLLOWED, "followed"))]
        self.home.write_saved_tabs({"tabs": tabs, "active": 0})
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: len(self.d.json("GET", "/tabs")[1].get("tabs", [])) == 3, timeout=30,
                      what="the saved tabs")
        print_and_wait(self.d, FLOOD, "seq 1 600000")  # about 4 MB
        print_and_wait(self.d, OTHER, "seq 1 40000")  # about 230 kB
        print_lines_forever(self.d, FOLLOWED)

    def follow(self, token):
        """A viewer of the third tab that is open and has caught up with it."""
        v = Viewer(self.d.port, stream_path(FOLLOWED, token))
        v.start()
        self.addCleanup(v.stop)
        self.wait_for(lambda: len(v.arrivals) >= 5, timeout=60, what="the followed tab's lines")
        return v

    def assert_kept(self, viewer, name):
        self.assertIsNone(viewer.error, f"{name}: {viewer.error!r}")
        self.assertFalse(viewer.cut, f"{name} was let go without a close frame")
        self.assertIsNone(viewer.close, f"{name} was closed: {viewer.close}")

    def test_a_link_holders_reopen_flood_holds_no_other_link(self):
        follower = self.follow(ro_token(FOLLOWED))
        flood = ReopenFlood(self.d.port, stream_path(FLOOD, ro_token(FLOOD)), FLOOD_VIEWERS).start()
        self.addCleanup(flood.stop)
        began = time.monotonic()
        # The flood's viewers have all asked and wait in their queue.
        time.sleep(FLOOD_LEAD_S)
        other = Viewer(self.d.port, stream_path(OTHER, ro_token(OTHER)))
        other.start()
        self.addCleanup(other.stop)
        self.wait_for(lambda: other.first_output is not None or other.cut or other.close, timeout=120,
                      what="the other link's first output")
        first = other.first_output_after()
        time.sleep(max(0.0, began + WINDOW_S - time.monotonic()))
        end = time.monotonic()
        gap = follower.worst_gap(began, end)
        # The flood was real: its own viewers are served too, in their own
        # lane, however long a slow machine takes to replay the large tab.
        self.wait_for(lambda: flood.opened > 0 or flood.errors, timeout=120, what="the flood's first replay")
        reopened = flood.opened
        flood.stop()
        self.assertGreater(reopened, 0, f"the flood opened nothing: {flood.errors[:3]}")
        self.assert_kept(other, "the other link's viewer")
        self.assert_kept(follower, "the third tab's viewer")
        self.assertIsNotNone(first, "the other link's viewer got no output")
        self.assertLess(first, BOUND_S, f"the other link's first output took {first:.2f} s "
                                        f"beside {reopened} reopened viewers")
        self.assertLess(gap, BOUND_S, f"the third tab's viewer went {gap:.2f} s without output "
                                      f"beside {reopened} reopened viewers")

    def test_master_openings_hold_no_open_viewer(self):
        follower = self.follow(self.d.token)
        began = time.monotonic()
        openers = open_together(self.d.port, stream_path(FLOOD, self.d.token), OPENERS)
        for v in openers:
            self.addCleanup(v.stop)
        time.sleep(max(0.0, began + WINDOW_S - time.monotonic()))
        gap = follower.worst_gap(began, time.monotonic())
        replayed = sum(1 for v in openers if v.first_output is not None)
        self.assert_kept(follower, "the open viewer")
        self.assertLess(gap, BOUND_S, f"the open viewer went {gap:.2f} s without output beside {OPENERS} "
                                      f"openings ({replayed} replaying by then)")


if __name__ == "__main__":
    unittest.main()
