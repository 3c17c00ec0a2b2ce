#!/usr/bin/env python3
"""Viewers beside other viewers: what one credential's viewers cost
another's, and what many viewers of one busy tab keep up with.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home with three tabs, each with its own share links: `flood`
printed about 4 MB (`seq 1 600000`), `other` about 230 kB (`seq 1 40000`),
and `followed` prints a numbered line every 50 ms. Sections, each figure
beside its quiet one of the same run:

  flood      the first output of a viewer of `other` on its own read-only
             link (since 0), quiet and while one holder keeps --flood
             viewers of `flood` reopening on flood's read-only link (each
             opens from the start, reads until its first output and opens
             again); beside it the worst pause in the live lines of a viewer
             of `followed` on followed's own link, and how many of those two
             were let go. Goal: within 1 s.
  openings   the worst pause in the live lines of an open master-token
             viewer of `followed` over --window seconds, quiet and while
             --openers master-token viewers open `flood` at once from its
             start, reading at full speed, and beside it the openers' own
             first output (median, worst). Goal: within 0.5 s.
  fanout     a tab printing --fanout-mb MB of base64 text paced over
             --fanout-secs seconds (0: as fast as it can) while 1, then
             --fanout viewers of it on one read-only link read at full speed:
             the print's time, how many viewers were told a gap and the bytes
             they lost. Goal: nine lose nothing wherever one alone loses
             nothing.

--listener tls runs the viewers on the TLS listener instead of the plain
one. With --busy N, N busy loops run beside the daemon throughout (a
loaded machine; try as many as the machine has cores).

Usage: bench/viewer_lanes.py [--sections flood,openings,fanout] [--busy N] [--rounds 3]
       [--flood 200] [--openers 50] [--window 4] [--fanout 9] [--fanout-mb 12] [--fanout-secs 1.4]
       [--listener plain|tls]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, Home, wait_until  # noqa: E402
from viewer_clients import (ReopenFlood, Viewer, ViewerProcess, open_together, print_and_wait,  # noqa: E402
                            print_lines_forever, stream_path)

BUSY = "while True: pass"
# Prints MB megabytes of base64 text in lines of 200 characters, in 64 KiB
# writes paced to take SECS seconds (as fast as it can with 0), and writes
# the milliseconds it took to STAMP.
PACED_PRINT = """import base64, os, sys, time
mb, secs, stamp = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
raw = base64.b64encode(os.urandom(mb * 750000))
text = b"\\n".join(raw[i:i + 200] for i in range(0, len(raw), 200)) + b"\\n"
out = sys.stdout.buffer
t0 = time.monotonic()
for at in range(0, len(text), 65536):
    out.write(text[at:at + 65536])
    out.flush()
    ahead = t0 + secs * (at + 65536) / len(text) - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
took = int((time.monotonic() - t0) * 1000)
with open(stamp + ".tmp", "w") as f:
    f.write(str(took))
os.rename(stamp + ".tmp", stamp)
"""
FLOOD = "6a1d0e2c-4b7f-4c33-9e5a-0f2b8c7d1e01"
OTHER = "6a1d0e2c-4b7f-4c33-9e5a-0f2b8c7d1e02"
FOLLOWED = "6a1d0e2c-4b7f-4c33-9e5a-0f2b8c7d1e03"
FANOUT = "6a1d0e2c-4b7f-4c33-9e5a-0f2b8c7d1e04"
# After the print, the viewers that keep up have its last bytes within this.
SETTLE_S = 3.0


def ro_token(tab_id):
    return "ro-" + tab_id[-2:] * 14 + "x"


def home_with_tabs():
    home = Home()
    tabs = [{"id": tab_id, "name": name, "cwd": None, "share_token_rw": "rw-" + tab_id[-2:] * 14 + "y",
             "share_token_ro": ro_token(tab_id)}
            for tab_id, name in ((FLOOD, "flood"), (OTHER, "other"), (FOLLOWED, "followed"), (FANOUT, "fanout"))]
    home.write_saved_tabs({"tabs": tabs, "active": 0})
    return home


class Bench:
    def __init__(self, d, args):
        self.d, self.args = d, args
        self.tls = args.listener == "tls"
        self.port = d.tls_port if self.tls else d.port

    def viewer(self, tab_id, token):
        v = Viewer(self.port, stream_path(tab_id, token), self.tls)
        v.start()
        return v

    def follow(self, token):
        v = self.viewer(FOLLOWED, token)
        wait_until(lambda: len(v.arrivals) >= 5, 60, "the followed tab's lines")
        return v

    def flood_round(self, viewers):
        """(first output of `other`, worst pause of the follower, viewers
        let go, reopens) with `viewers` reopening beside them."""
        follower = self.follow(ro_token(FOLLOWED))
        flood = ReopenFlood(self.port, stream_path(FLOOD, ro_token(FLOOD)), viewers, self.tls).start() \
            if viewers else None
        began = time.monotonic()
        time.sleep(1.0 if viewers else 0.0)
        other = self.viewer(OTHER, ro_token(OTHER))
        wait_until(lambda: other.first_output is not None or other.cut or other.close, 300, "the first output")
        time.sleep(max(0.0, began + self.args.window - time.monotonic()))
        gap = follower.worst_gap(began, time.monotonic())
        reopened = flood.opened if flood else 0
        if flood:
            flood.stop()
        let_go = sum(1 for v in (other, follower) if v.cut or v.close)
        first = other.first_output_after()
        for v in (other, follower):
            v.stop()
        return first, gap, let_go, reopened

    def openings_round(self, openers):
        """The follower's worst pause while `openers` master-token viewers
        open `flood` at once (none: quiet)."""
        follower = self.follow(self.d.token)
        began = time.monotonic()
        opened = open_together(self.port, stream_path(FLOOD, self.d.token), openers, self.tls) if openers else []
        time.sleep(max(0.0, began + self.args.window - time.monotonic()))
        gap = follower.worst_gap(began, time.monotonic())
        # The openers' own first output: they wait behind each other.
        if opened:
            wait_until(lambda: all(v.first_output is not None or v.cut or v.close for v in opened), 600,
                       "the openers' first output")
        firsts = sorted(v.first_output_after() for v in opened if v.first_output is not None)
        for v in opened + [follower]:
            v.stop()
        return gap, (statistics.median(firsts), firsts[-1]) if firsts else (None, None)

    def fanout_round(self, viewers):
        """(print seconds, viewers told a gap, bytes lost in all) while
        `viewers` follow the fanout tab's print from its end, each in a
        process of its own."""
        opened = [ViewerProcess(self.port, stream_path(FANOUT, ro_token(FANOUT)), self.tls) for _ in range(viewers)]
        time.sleep(0.5)
        stamp = os.path.join(self.d.home.root, "fanout-ms")
        if os.path.exists(stamp):
            os.remove(stamp)
        script = os.path.join(self.d.home.root, "paced_print.py")
        with open(script, "w") as f:
            f.write(PACED_PRINT)
        self.d.request("POST", f"/tabs/by-id/{FANOUT}/input",
                       body=f"python3 {script} {self.args.fanout_mb} {self.args.fanout_secs} {stamp}\r")
        wait_until(lambda: os.path.exists(stamp), 600, "the print")
        with open(stamp) as f:
            took_ms = int(f.read().strip())
        # What the tab printed last reaches the viewers that keep up.
        time.sleep(SETTLE_S)
        seen = [v.stop() for v in opened]
        told = sum(1 for v in seen if v.get("gaps"))
        lost = sum(v.get("lost", 0) for v in seen)
        return took_ms / 1000, told, lost, min(v.get("count", 0) for v in seen)


def fmt_s(x):
    return "   -   " if x is None else f"{x * 1000:7.0f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sections", default="flood,openings,fanout")
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--flood", type=int, default=200)
    ap.add_argument("--openers", type=int, default=50)
    ap.add_argument("--window", type=float, default=4.0)
    ap.add_argument("--fanout", type=int, default=9)
    ap.add_argument("--fanout-mb", type=int, default=12)
    ap.add_argument("--fanout-secs", type=float, default=1.4)
    ap.add_argument("--listener", choices=("plain", "tls"), default="plain")
    args = ap.parse_args()
    sections = args.sections.split(",")
    d = Daemon(home=home_with_tabs()).wait_ready()
    d.own_home = True
    busy = []
    try:
        wait_until(lambda: len(d.json("GET", "/tabs")[1].get("tabs", [])) == 4, 30, "the tabs")
        print_and_wait(d, FLOOD, "seq 1 600000")
        print_and_wait(d, OTHER, "seq 1 40000")
        print_lines_forever(d, FOLLOWED)
        busy = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(args.busy)]
        time.sleep(1 if busy else 0)
        print(f"binary {os.environ['QV_BINARY']}, {args.listener} listener, {args.busy} busy loops, "
              f"load {os.getloadavg()[0]:.1f}")
        b = Bench(d, args)
        if "flood" in sections:
            print(f"  flood: other link's first output (ms), followed viewer's worst pause (ms), let go; "
                  f"quiet, then beside {args.flood} reopening viewers")
            for r in range(args.rounds):
                quiet = b.flood_round(0)
                loud = b.flood_round(args.flood)
                print(f"    round {r + 1}: quiet {fmt_s(quiet[0])} {fmt_s(quiet[1])} {quiet[2]}   "
                      f"flood {fmt_s(loud[0])} {fmt_s(loud[1])} {loud[2]} ({loud[3]} reopens)   "
                      f"(load {os.getloadavg()[0]:.1f})")
        if "openings" in sections:
            print(f"  openings: open viewer's worst pause (ms), quiet, then beside {args.openers} "
                  f"master-token openings")
            for r in range(args.rounds):
                quiet, _ = b.openings_round(0)
                loud, (median, worst) = b.openings_round(args.openers)
                print(f"    round {r + 1}: quiet {fmt_s(quiet)}   openings {fmt_s(loud)}   "
                      f"(openers' first output median {fmt_s(median)}, worst {fmt_s(worst)})   "
                      f"(load {os.getloadavg()[0]:.1f})")
        if "fanout" in sections:
            print(f"  fanout: {args.fanout_mb} MB printed; print time (s), viewers told a gap, bytes lost, "
                  f"least count")
            for r in range(args.rounds):
                for n in (1, args.fanout):
                    took, told, lost, least = b.fanout_round(n)
                    print(f"    round {r + 1}: {n:2d} viewers: {took:5.2f} s, {told} told a gap, "
                          f"{lost} bytes lost, least count {least}   (load {os.getloadavg()[0]:.1f})")
    finally:
        for p in busy:
            p.kill()
            p.wait()
        d.stop()


if __name__ == "__main__":
    main()
