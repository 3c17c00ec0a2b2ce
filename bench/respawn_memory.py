#!/usr/bin/env python3
"""Memory across respawns in place.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home and respawns tabs in place through the API
(`POST /tabs/by-id/<id>/ssh-agent {"enabled":false}`), one respawn at a
time: each waits until the tab's new shell runs before the next is asked.

  one       one tab respawned N times (2,500 by default), nobody watching;
            prints at 200, 1,500 and N respawns the daemon's RSS, the bytes
            its counting allocator holds live and its thread count. Goal:
            RSS after 1,500 within 2 MB of RSS after 200, and no steady rise
            up to N.
  viewers   20 tabs, each printing about 2 MB of base64 noise, then
            respawned R times (3 by default) and printing as much again
            after each; run once with a silent viewer on every tab from the
            start (reading nothing, so the stall rule closes it) and once
            without, in two daemons; prints both daemons' RSS, live bytes
            and threads a minute after the last output, when the viewers
            are gone. Goal: about the same memory with or without (RSS of
            two such runs differs by several MB even without viewers).

  behind    a tab not in front, in rounds of printing 3,000 lines and then
            being respawned, 90 rounds by default; prints the daemon's RSS,
            live bytes and threads, and the size of the tab's saved output,
            after 10, 40 and 90 rounds and after a clean stop. Goal: RSS
            after 90 rounds within 4 MB of RSS after 10, and a saved output
            within what the tab's terminal keeps (its carried text is
            bounded by the rows of its history and screen).
  behind-long
            the same with 150 lines of 4,000 characters a round (7,500 rows
            at 80 columns): lines that wrap into many rows are bounded in
            rows, so the same goals hold.

The live bytes are read from the daemon's memory (/proc/<pid>/mem at the
counting allocator's counter, found in the binary's symbol table), so the
daemon needs no debug route: run as the daemon's owner, with the daemon a
child of this script (ptrace rules).

Usage: bench/respawn_memory.py [--case one|viewers|behind|behind-long|all] [--respawns N] [--rounds R]
                               [--behind-rounds N]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Daemon, binary_path, wait_until  # noqa: E402

sys.path.insert(0, HERE)
from stalled_viewers import established_on, rss_bytes, stalled_viewer  # noqa: E402

LIVE_SYMBOL = "quorvane::lib::(anonymous namespace)::g_live_bytes"
MB = 1_000_000


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class LiveBytes:
    """Reads the counting allocator's live-bytes counter of a running daemon."""

    def __init__(self, pid):
        out = subprocess.run(["nm", "-C", binary_path()], capture_output=True, text=True, check=True).stdout
        offset = None
        for line in out.splitlines():
            if line.endswith(" " + LIVE_SYMBOL):
                offset = int(line.split()[0], 16)
        if offset is None:
            raise RuntimeError(f"{LIVE_SYMBOL} not in the binary's symbol table")
        exe = os.path.realpath(binary_path())
        base = None
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and os.path.realpath(fields[5]) == exe and int(fields[2], 16) == 0:
                    base = int(fields[0].split("-")[0], 16)
                    break
        if base is None:
            raise RuntimeError("the daemon's executable is not in its maps")
        self.address = base + offset
        self.pid = pid

    def __call__(self):
        with open(f"/proc/{self.pid}/mem", "rb") as f:
            f.seek(self.address)
            return int.from_bytes(f.read(8), "little")


def descendants(pid):
    """Every process below `pid`, as (pid, start time) pairs: pids are
    reused, the pair is not."""
    stat = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            stat[int(entry)] = (int(fields[1]), int(fields[19]))  # ppid, starttime
        except (OSError, IndexError, ValueError):
            continue
    below, todo = set(), [pid]
    while todo:
        p = todo.pop()
        for child, (ppid, start) in stat.items():
            if ppid == p and (child, start) not in below:
                below.add((child, start))
                todo.append(child)
    return below


def tab_ids(d):
    return [t["id"] for t in d.json("GET", "/tabs")[1]["tabs"]]


def respawn(d, tab_id, seen):
    """Asks for one respawn and waits until a process the daemon has not had
    before runs below it (the new shell); `seen` collects every process."""
    status, body = d.json("POST", f"/tabs/by-id/{tab_id}/ssh-agent", {"enabled": False})
    if status != 200:
        raise RuntimeError(f"respawn refused: {status} {body!r}")

    def fresh():
        new = descendants(d.proc.pid) - seen
        seen.update(new)
        return new

    wait_until(fresh, 20, "the respawned shell", d.log, interval=0.005)


def figures(d, live):
    pid = d.proc.pid
    return rss_bytes(pid), live(), thread_count(pid)


def line(label, f):
    rss, live, threads = f
    return f"{label}: RSS {rss / MB:6.2f} MB, live {live / MB:6.2f} MB, {threads} threads"


def case_one(respawns):
    d = Daemon(env={"QUORVANE_LOG": "warn"}).wait_ready()
    try:
        live = LiveBytes(d.proc.pid)
        tab = wait_until(lambda: tab_ids(d), 10, "the first tab", d.log)[0]
        seen = descendants(d.proc.pid)
        marks = {m for m in (200, 1500, respawns) if m <= respawns}
        start = time.monotonic()
        print(line("respawn_memory (one tab): before", figures(d, live)))
        samples = {}
        trail = []
        for i in range(1, respawns + 1):
            respawn(d, tab, seen)
            if i % 100 == 0:
                trail.append((i, rss_bytes(d.proc.pid)))
            if i in marks:
                samples[i] = figures(d, live)
                print(line(f"respawn_memory (one tab): after {i:5d}", samples[i]), flush=True)
        took = time.monotonic() - start
        print(f"respawn_memory (one tab): {respawns} respawns in {took:.0f} s; RSS every 100: "
              + " ".join(f"{r / MB:.1f}" for _, r in trail))
        ok = True
        for a, b in ((200, 1500), (1500, respawns)):
            if a in samples and b in samples and b > a:
                grew = (samples[b][0] - samples[a][0]) / MB
                print(f"respawn_memory (one tab): RSS from {a:,} to {b:,} respawns {grew:+.2f} MB (goal within 2 MB)")
                ok = ok and grew <= 2.0
        return ok
    finally:
        d.stop()


# About 2 MB of output, then the shell waits again: more than a silent
# viewer's buffers take, and the same amount in every run.
BURST = b"stty -echo; head -c 1500000 /dev/urandom | base64 -w 200\n"


def output_settled(d, tabs):
    """Waits until no tab's output grows for a second."""
    def lens():
        return [t["output_len"] for t in d.json("GET", "/tabs")[1]["tabs"]]

    last = lens()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        time.sleep(1)
        now = lens()
        if now == last and len(now) == tabs:
            return
        last = now
    raise RuntimeError("the tabs' output did not settle")


def run_viewers(tabs, rounds, with_viewers, gone):
    d = Daemon(env={"QUORVANE_LOG": "warn"}).wait_ready()
    viewers = []
    try:
        live = LiveBytes(d.proc.pid)
        wait_until(lambda: tab_ids(d), 10, "the first tab", d.log)
        for _ in range(tabs - 1):
            d.request("POST", "/tabs", body={})
        ids = wait_until(lambda: (lambda t: t if len(t) == tabs else None)(tab_ids(d)), 30, f"{tabs} tabs", d.log)
        seen = descendants(d.proc.pid)
        if with_viewers:
            viewers = [stalled_viewer(d, rcvbuf=2048, tab=f"by-id/{tab}", timeout=30) for tab in ids]
        for tab in ids:
            d.request("POST", f"/tabs/by-id/{tab}/input", body=BURST)
        output_settled(d, tabs)
        for _ in range(rounds):
            for tab in ids:
                respawn(d, tab, seen)
                d.request("POST", f"/tabs/by-id/{tab}/input", body=BURST)
            output_settled(d, tabs)
        last = time.monotonic()
        if with_viewers:
            wait_until(lambda: established_on(d.port) == 0, gone, "the stalled viewers' end", d.log, interval=1)
            print(f"respawn_memory (viewers): the stall rule closed every viewer "
                  f"{time.monotonic() - last:.0f} s after the last output")
        # Both runs are read as long after the last output.
        time.sleep(max(0.0, last + gone - time.monotonic()))
        return figures(d, live)
    finally:
        for s in viewers:
            s.close()
        d.stop()


def case_viewers(tabs, rounds, gone):
    without = run_viewers(tabs, rounds, False, gone)
    print(line(f"respawn_memory ({tabs} tabs x {rounds} respawns, no viewers)", without), flush=True)
    with_ = run_viewers(tabs, rounds, True, gone)
    print(line(f"respawn_memory ({tabs} tabs x {rounds} respawns, silent viewers closed)", with_), flush=True)
    above = (with_[0] - without[0]) / MB
    print(f"respawn_memory (viewers): RSS with the closed viewers {above:+.2f} MB against none "
          f"(live {(with_[1] - without[1]) / MB:+.2f} MB)")
    return True


# What a round prints in the tab behind: 3,000 short lines, or 150 lines of
# 4,000 characters.
BEHIND_ROUNDS = {
    "behind": "seq -f 'round-{r} line-%g of the tab behind' 1 3000",
    "behind-long": "awk 'BEGIN {{ s = sprintf(\"%3980s\", \"\"); gsub(/ /, \"x\", s); "
                   "for (i = 1; i <= 150; i++) printf \"round-{r} line-%d %s\\n\", i, s }}'",
}
# What a terminal of the default size keeps: 10,000 history rows and 24
# screen rows of 80 columns.
KEPT_ROWS = 10_000 + 24
COLS = 80


def saved_output(d):
    """The size of the largest per-tab output file (the tab behind's) and
    the rows its text fills at 80 columns (escape sequences take none)."""
    state = d.home.state_dir
    files = [os.path.join(state, f) for f in os.listdir(state) if f.startswith("output_tab-")] \
        if os.path.isdir(state) else []
    if not files:
        return 0, 0
    path = max(files, key=os.path.getsize)
    with open(path, encoding="utf-8") as f:
        text = json.load(f)
    rows = sum(max(1, -(-len(re.sub(r"\x1b\[[0-9;:]*m", "", line)) // COLS)) for line in text.split("\n"))
    return os.path.getsize(path), rows


def case_behind(rounds, case="behind"):
    label = f"respawn_memory ({case})"
    d = Daemon(env={"QUORVANE_LOG": "warn"}).wait_ready()
    try:
        live = LiveBytes(d.proc.pid)
        wait_until(lambda: tab_ids(d), 10, "the first tab", d.log)
        d.request("POST", "/tabs", body={"cwd": d.home.root})
        # The new tab does not come to the front: the first tab stays there.
        tab = wait_until(lambda: (lambda t: t[1] if len(t) == 2 else None)(tab_ids(d)), 10, "a second tab", d.log)
        seen = descendants(d.proc.pid)
        marks = {m for m in (10, 40, rounds) if m <= rounds}
        samples = {}
        most_rows = 0
        start = time.monotonic()
        for r in range(1, rounds + 1):
            done = os.path.join(d.home.root, f"printed-{r}")
            d.request("POST", f"/tabs/by-id/{tab}/input",
                      body=BEHIND_ROUNDS[case].format(r=r) + f"; touch {done}\n")
            wait_until(lambda: os.path.exists(done), 30, f"round {r}'s lines", d.log, interval=0.01)
            respawn(d, tab, seen)
            if r in marks:
                samples[r] = figures(d, live)
                size, rows = saved_output(d)
                most_rows = max(most_rows, rows)
                print(line(f"{label}: after {r:3d} rounds", samples[r])
                      + f", saved output {size / MB:.2f} MB ({rows} rows)", flush=True)
        print(f"{label}: {rounds} rounds in {time.monotonic() - start:.0f} s")
        d.signal(15)
        d.wait_exit(timeout=30)
        size, rows = saved_output(d)
        print(f"{label}: saved output after a clean stop {size / MB:.2f} MB, {rows} rows at {COLS} columns "
              f"(goal within what the terminal keeps, {KEPT_ROWS} rows)")
        ok = max(most_rows, rows) <= KEPT_ROWS
        for a, b in ((10, 40), (10, rounds)):
            if a in samples and b in samples and b > a:
                grew = (samples[b][0] - samples[a][0]) / MB
                print(f"{label}: RSS from {a} to {b} rounds {grew:+.2f} MB (goal within 4 MB)")
                ok = ok and abs(grew) <= 4.0
        return ok
    finally:
        d.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=("one", "viewers", "behind", "behind-long", "both", "all"), default="one")
    ap.add_argument("--behind-rounds", type=int, default=90)
    ap.add_argument("--respawns", type=int, default=2500)
    ap.add_argument("--tabs", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--gone", type=float, default=60.0,
                    help="viewers: seconds after the last output until the memory is read")
    args = ap.parse_args()
    if not os.environ.get("QV_BINARY"):
        os.environ["QV_BINARY"] = os.path.join(HERE, "..", "build", "quorvane-headless")
    ok = True
    if args.case in ("one", "both", "all"):
        ok = case_one(args.respawns) and ok
    if args.case in ("viewers", "both", "all"):
        ok = case_viewers(args.tabs, args.rounds, args.gone) and ok
    if args.case in ("behind", "all"):
        ok = case_behind(args.behind_rounds) and ok
    if args.case in ("behind-long", "all"):
        ok = case_behind(args.behind_rounds, "behind-long") and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
