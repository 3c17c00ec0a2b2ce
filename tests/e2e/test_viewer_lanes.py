"""Viewers share their lanes fairly. Each credential (the master token, each
share link) has a lane of its own for its viewers' work, and in each lane
an open viewer's live output is apart from new viewers' replays:

- while one link holder keeps a hundred viewers of a 4 MB tab reopening,
  another link's viewer of another tab gets its first output before most of
  the flood's replays that waited when it asked have begun, and a viewer of
  a third tab, open on that tab's own link, gets each live line before most
  of the flood's replays that waited when the line was printed; neither is
  let go;
- while a hundred and fifty master-token viewers open the 4 MB tab at
  once, reading at full speed, an open master-token viewer of the third tab
  gets each live line before most of their replays that waited when it was
  printed.

Judged by order, never by time: work queued behind the replays that waited
when it was due comes only after all of them, however fast the machine; in
a lane of its own (or as live work) it comes after a few at most, however
loaded the machine, which slows the replays alike.

Before, every share link's viewers queued on a listener's two share-token
workers, and every master-token viewer's on two others; the box count of
the third tab waited in that queue and held its viewer's output meanwhile.
"""

import time
import unittest

from harness import DaemonTest, Home
from viewer_clients import (ReopenFlood, Viewer, open_together, overtaken, print_and_wait, print_lines_forever,
                            stream_path)

# How long the viewers are watched once the flood began or the openers asked.
WINDOW_S = 4.0
FLOOD_VIEWERS = 100
# The flood runs this long before the other link's viewer asks.
FLOOD_LEAD_S = 1.0
# Enough that their replays still wait, many of them, when the window ends.
OPENERS = 150
# What was due while fewer replays waited is not judged: a few replays may
# begin in the moment any work takes.
FEW_WAITING = 10
# A bound on waiting for what the test then judges, never a measure.
ARRIVAL_BOUND_S = 120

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
        v = Viewer(self.d.port, stream_path(FOLLOWED, token), stamped=True)
        v.start()
        self.addCleanup(v.stop)
        self.wait_for(lambda: len(v.lines) >= 5, timeout=60, what="the followed tab's lines")
        return v

    def assert_kept(self, viewer, name):
        self.assertIsNone(viewer.error, f"{name}: {viewer.error!r}")
        self.assertFalse(viewer.cut, f"{name} was let go without a close frame")
        self.assertIsNone(viewer.close, f"{name} was closed: {viewer.close}")

    def assert_lines_not_behind(self, follower, replays_of, since, until, name):
        """Each line printed from `since` to `until` came before most of the
        replays (`replays_of()`) that waited when it was printed had begun."""
        # A line printed after them has come: so have they.
        self.wait_for(lambda: follower.lines and follower.lines[-1][0] > until, timeout=ARRIVAL_BOUND_S,
                      what=f"{name}'s lines")
        replays = replays_of()
        judged = []
        for printed, came in follower.lines:
            if since <= printed <= until:
                waiting, ahead = overtaken(replays, printed, came)
                if waiting >= FEW_WAITING:
                    judged.append((ahead / waiting, ahead, waiting))
        self.assertTrue(judged, f"{name}: no line was printed while {FEW_WAITING} replays or more waited")
        worst, ahead, waiting = max(judged)
        print(f"{name}: {len(judged)} lines judged; the worst came after {ahead} of the {waiting} replays "
              f"waiting when it was printed")
        self.assertLess(worst, 0.5, f"{name}: a live line came after {ahead} of the {waiting} replays waiting "
                                    f"when it was printed")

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
        self.wait_for(lambda: other.first_output is not None or other.cut or other.close, timeout=ARRIVAL_BOUND_S,
                      what="the other link's first output")
        time.sleep(max(0.0, began + WINDOW_S - time.monotonic()))
        end = time.monotonic()
        # The flood was real: its own viewers are served too, in their own
        # lane, however long a slow machine takes to replay the large tab.
        self.wait_for(lambda: flood.opened > 0 or flood.errors, timeout=ARRIVAL_BOUND_S,
                      what="the flood's first replay")
        flood.stop()
        self.assertGreater(flood.opened, 0, f"the flood opened nothing: {flood.errors[:3]}")
        with self.subTest("the other link's viewer"):
            self.assert_kept(other, "the other link's viewer")
            self.assertIsNotNone(other.first_output, "the other link's viewer got no output")
            waiting, ahead = overtaken(flood.replays, other.asked, other.first_output)
            print(f"the other link's first output came after {ahead} of the {waiting} flood replays waiting when "
                  f"it asked ({other.first_output_after():.2f} s)")
            self.assertGreaterEqual(waiting, FEW_WAITING, f"only {waiting} flood replays waited when the other "
                                                          f"link's viewer asked: nothing to judge it by")
            self.assertLess(ahead, waiting / 2, f"the other link's first output came after {ahead} of the "
                                                f"{waiting} flood replays waiting when it asked")
        with self.subTest("the third tab's viewer"):
            self.assert_lines_not_behind(follower, lambda: flood.replays, began, end, "the third tab's viewer")
            self.assert_kept(follower, "the third tab's viewer")

    def test_master_openings_hold_no_open_viewer(self):
        follower = self.follow(self.d.token)
        openers = open_together(self.d.port, stream_path(FLOOD, self.d.token), OPENERS)
        for v in openers:
            self.addCleanup(v.stop)
        # Watched from when they all ask: starting a hundred and fifty
        # threads takes a loaded machine a while.
        began = time.monotonic()
        time.sleep(WINDOW_S)
        self.assert_lines_not_behind(follower, lambda: [(v.asked, v.replay_began) for v in openers], began,
                                     time.monotonic(), "the open viewer")
        self.assert_kept(follower, "the open viewer")


if __name__ == "__main__":
    unittest.main()
