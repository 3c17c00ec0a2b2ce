#!/usr/bin/env python3
"""Memory and time of a restore whose saved text holds one line far longer
than the terminal keeps.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home whose one saved tab (behind a front tab) has a saved text
of one line of N MiB (40 by default), and, unless --alone, a line break and
a short line after it. Waits until the tab's replay shows the end of that
text, then prints the time from the start to that replay and the daemon's
peak RSS (VmHWM) by then. Each case runs --runs times (3 by default).

--text picks what the long line is made of: plain text (the default); a
"link", one OSC 8 link whose address is the N MiB, followed by its text
(and the short line); or "colours", N MiB of colour escapes followed by a
word. Escapes take no rows: only the byte bound keeps those from being read
whole.

Goal: every line is read within the one bound the last line is read within,
so the long line before a short one costs about what the long line alone
does (the peak within a few MiB of --alone's, the time alike), and a line of
escapes costs what a plain one does: shown within 3 s, at the plain line's
peak, with what follows the escapes.

Usage: bench/saved_line_memory.py [--mib N] [--alone] [--text plain|link|colours] [--runs R]
"""

import argparse
import base64
import json
import os
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import test_ws_stream as wsc  # noqa: E402
from harness import Daemon, Home, wait_until  # noqa: E402
from test_persistence import per_tab, tabs_json  # noqa: E402

BOUND = 120


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def long_line(mib, text):
    size = mib * 1024 * 1024
    if text == "link":
        return "\x1b]8;;https://example.com/" + "u" * size + "\x1b\\the link's text\x1b]8;;\x1b\\"
    if text == "colours":
        run = "".join("\x1b[3%dm" % (i % 8) for i in range(8))
        return run * (size // len(run)) + "LONG-END"
    return "".join("%07d " % i for i in range(size // 8)) + "LONG-END"


def one_run(mib, alone, text):
    home = Home()
    try:
        os.makedirs(os.path.dirname(tabs_json(home)))
        long_id = str(uuid.uuid4())
        with open(tabs_json(home), "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "front", "cwd": None},
                                {"id": long_id, "name": "long", "cwd": None}], "active": 0}, f)
        os.makedirs(home.state_dir, exist_ok=True)
        line = long_line(mib, text)
        end = ("the link's text" if text == "link" else "LONG-END") if alone else "SHORT-LINE"
        with open(per_tab(home, "output", "long"), "w") as f:
            json.dump(line if alone else line + "\nSHORT-LINE", f)
        del line
        started = time.monotonic()
        d = Daemon(home=home).wait_ready(timeout=BOUND)
        try:
            wait_until(lambda: len(d.json("GET", "/tabs")[1].get("tabs", [])) == 2, BOUND, "the tabs", d.log)
            key = base64.b64encode(os.urandom(16)).decode()
            status, _, rest, sock = wsc.raw_request(
                d.port, wsc.upgrade_head(f"/tabs/by-id/{long_id}/ws?token={d.token}&since=0", key), timeout=BOUND)
            try:
                assert status == 101, status
                wsc.WsClient(sock, rest).output_until(end.encode(), timeout=BOUND)
            finally:
                sock.close()
            return time.monotonic() - started, peak_rss(d.proc.pid)
        finally:
            d.stop()
    finally:
        home.cleanup()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mib", type=int, default=40)
    p.add_argument("--alone", action="store_true")
    p.add_argument("--text", choices=["plain", "link", "colours"], default="plain")
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    what = f"{a.mib} MiB {a.text} line" + ("" if a.alone else " + short line")
    for r in range(a.runs):
        secs, peak = one_run(a.mib, a.alone, a.text)
        print(f"{what}: shown after {secs:.2f} s, daemon peak RSS {peak / 2**20:.1f} MiB (run {r + 1})", flush=True)


if __name__ == "__main__":
    main()
