#!/usr/bin/env python3
"""Typing into the front tab while full background tabs are rebuilt.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home with 25 tabs; each of the 24 not in front prints 12,000
lines (a full scrollback). Then all 24 are rebuilt at once
(`POST /tabs/by-id/<id>/ssh-agent {"enabled":false}`, which rebuilds the tab
in place and is answered at once) while the front tab is typed into: every
50 ms a line `echo E<n>` whose result is waited for in the front tab's
output (GET /tabs/0/output, the published text), each timed from the POST
of its input to the answer that shows it. The bench reports the worst and
the median echo of a quiet period before the rebuilds and of the window
from the rebuilds until every rebuilt tab answers again (each is typed
into once its rebuild is done, to know it is). Goal: the worst echo during
the rebuilds within 0.3 s on a quiet 8-core machine.

With --busy N, N busy loops run beside the daemon throughout (a loaded
machine).

Usage: bench/rebuild_bench.py [--tabs 25] [--lines 12000] [--busy N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, wait_until  # noqa: E402

BUSY = "while True: pass"


def output(d, index, lines=20):
    status, _, body = d.request("GET", f"/tabs/{index}/output?lines={lines}", timeout=120)
    return body.decode("utf-8", "replace") if status == 200 else ""


def tabs(d):
    _, doc = d.json("GET", "/tabs", timeout=120)
    return doc["tabs"]


class Echoes:
    """Types into the front tab every 50 ms and times each echo."""

    def __init__(self, d):
        self.d = d
        self.samples = []  # (start, seconds)
        self.stop = threading.Event()
        self.n = 0
        self.thread = threading.Thread(target=self.run)

    def one(self):
        self.n += 1
        mark = f"E{1000000 + self.n}"
        t0 = time.monotonic()
        # The typed line holds the mark only as arithmetic.
        self.d.request("POST", "/tabs/0/input", body=f"echo E$((1000000+{self.n}))\n", timeout=120)
        while mark not in output(self.d, 0, 5):
            time.sleep(0.002)
        self.samples.append((t0, time.monotonic() - t0))

    def run(self):
        while not self.stop.is_set():
            self.one()
            time.sleep(0.05)

    def between(self, start, end):
        """The echoes that were waited for at some time in [start, end)."""
        return [s for t, s in self.samples if t < end and t + s > start]


def summary(samples):
    if not samples:
        return "no samples"
    return f"worst {max(samples) * 1000:7.1f} ms  median {statistics.median(samples) * 1000:6.1f} ms  ({len(samples)} echoes)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tabs", type=int, default=25)
    ap.add_argument("--lines", type=int, default=12000)
    ap.add_argument("--busy", type=int, default=0)
    args = ap.parse_args()
    busy = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(args.busy)]
    d = Daemon().wait_ready()
    try:
        wait_until(lambda: len(tabs(d)) == 1, 30, "the first tab")
        for _ in range(args.tabs - 1):
            d.request("POST", "/tabs", body={})
        wait_until(lambda: len(tabs(d)) == args.tabs, 60, "every tab")
        listed = tabs(d)
        for i in range(1, args.tabs):
            d.request("POST", f"/tabs/{i}/input",
                      body=f"awk 'BEGIN{{for(i=1;i<={args.lines};i++) printf \"L%06d {'x' * 60}\\n\", i}}'; "
                           f"echo full-$((1000+{i}))\n")
        for i in range(1, args.tabs):
            wait_until(lambda: f"full-{1000 + i}" in output(d, i), 300, f"tab {i} full")

        echoes = Echoes(d)
        echoes.thread.start()
        time.sleep(3)
        quiet_end = time.monotonic()
        threads = [threading.Thread(target=d.request, args=("POST", f"/tabs/by-id/{t['id']}/ssh-agent"),
                                    kwargs={"body": {"enabled": False}, "timeout": 120})
                   for t in listed[1:]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # A rebuilt tab runs a new shell: it answers what is typed.
        for i in range(1, args.tabs):
            d.request("POST", f"/tabs/{i}/input", body=f"echo back-$((1000+{i}))\n", timeout=120)
        for i in range(1, args.tabs):
            wait_until(lambda: f"back-{1000 + i}" in output(d, i), 300, f"tab {i} rebuilt")
        rebuilt_end = time.monotonic()
        echoes.stop.set()
        echoes.thread.join()
        print(f"binary {os.environ['QV_BINARY']}, {args.tabs} tabs, {args.lines} lines each behind, "
              f"{args.busy} busy loops")
        print(f"  quiet:             {summary([s for t, s in echoes.samples if t + s <= quiet_end])}")
        print(f"  {args.tabs - 1} rebuilds:       {summary(echoes.between(quiet_end, rebuilt_end))}"
              f"  (all rebuilt after {rebuilt_end - quiet_end:.1f} s)")
    finally:
        d.stop()
        for p in busy:
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
