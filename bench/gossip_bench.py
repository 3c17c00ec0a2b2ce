#!/usr/bin/env python3
"""Gossip and fleet graph figures between two real daemons on loopback.

1. Gossip from A to B. A push carries A's whole board and a peer refuses
   batches over 5,000 entries (413), so two disjoint 5,000-note boards cannot
   be fully exchanged: the bench times a pull-only exchange of a 5,000-note
   board, a full exchange whose union is 5,000 notes (2,500 new on each
   side), and the 5,000 + 5,000 exchange, whose push the peer refuses.
   Goal: under 1 s each, well inside the 3 s request limit. Reference in the
   same run: merge_notes of a 5,000-entry batch alone (bench_board).
2. GET /fleet over a board of 20,000 notes folding into 2,000 tasks. Goal:
   p50 under 100 ms.

Usage: bench/gossip_bench.py   (QV_BINARY, else ./build/quorvane-headless)
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Daemon  # noqa: E402


def note_line(prefix, i, **extra):
    n = {"ts": 1765400000 + i, "from": f"agent-{i % 37}", "msg": f"note {prefix} {i}",
         "id": f"{prefix}-{i:x}-{i:016x}", "origin": prefix}
    n.update(extra)
    return json.dumps(n, separators=(",", ":"), ensure_ascii=False) + "\n"


def write_board(d, lines):
    os.makedirs(d.home.state_dir, exist_ok=True)
    with open(os.path.join(d.home.state_dir, "blackboard.jsonl"), "w") as f:
        f.writelines(lines)


def set_endpoint(a, b):
    path = os.path.join(a.home.config_dir, "preferences.json")
    with open(path) as f:
        prefs = json.load(f)
    prefs["remote_endpoints"] = [{"id": "e1", "label": "b", "url": b.url, "token": b.token, "cert_sha256": ""}]
    a.home.write_preferences(prefs)


def timed_cli(d, *args, expect=0):
    t0 = time.monotonic()
    code, out, err = d.cli(*args)
    ms = (time.monotonic() - t0) * 1000
    if code != expect:
        raise RuntimeError(f"{args}: {code} {out} {err}")
    return ms, out.strip()


def market_lines(count, tasks):
    per = count // tasks
    for i in range(count):
        t = f"t{i // per}"
        k = i % per
        if k == 0:
            yield note_line("h", i, kind="announce", task=t)
        elif k == per - 1:
            yield note_line("h", i, kind="award", task=t, to=f"agent-{i % 37}")
        else:
            yield note_line("h", i, kind="bid", task=t, cost=i % 11)


def main():
    os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))
    os.environ["QV_BINARY"] = os.path.abspath(os.environ["QV_BINARY"])
    daemons = []
    try:
        a, b = Daemon(), Daemon()
        daemons += [a, b]
        a.wait_ready()
        b.wait_ready()
        set_endpoint(a, b)

        # Pull-only of a 5,000-note board into an empty one.
        write_board(b, (note_line("B", i) for i in range(5000)))
        ms, out = timed_cli(a, "gossip", "--pull-only")
        print(f"pull 5,000 notes (gossip --pull-only): {ms:.0f} ms  [{out}]")

        # Full exchange: two boards of 2,500 fresh notes each (the union,
        # 5,000, is the largest push a peer takes).
        write_board(a, (note_line("A", i) for i in range(2500)))
        write_board(b, (note_line("B", i) for i in range(2500)))
        ms, out = timed_cli(a, "gossip")
        print(f"exchange 2,500 + 2,500 notes (gossip): {ms:.0f} ms  [{out}]  goal < 1000 ms")

        write_board(a, (note_line("A2", i) for i in range(5000)))
        write_board(b, (note_line("B2", i) for i in range(5000)))
        ms, out = timed_cli(a, "gossip", expect=1)
        print(f"exchange 5,000 + 5,000 notes (gossip): {ms:.0f} ms  [{out}]")

        board_bench = os.path.join(os.path.dirname(os.environ["QV_BINARY"]), "bench", "bench_board")
        if os.path.exists(board_bench):
            ref = subprocess.run([board_bench], capture_output=True, text=True, timeout=300).stdout
            for line in ref.splitlines():
                if "merge" in line:
                    print(f"reference: {line.strip()}")

        # GET /fleet over 20,000 notes and 2,000 tasks.
        write_board(a, market_lines(20000, 2000))
        samples = []
        for _ in range(21):
            t0 = time.monotonic()
            status, _, body = a.request("GET", "/fleet")
            samples.append((time.monotonic() - t0) * 1000)
            assert status == 200, status
        graph = json.loads(body)
        print(f"GET /fleet, 20,000 notes / 2,000 tasks: p50 {statistics.median(samples):.1f} ms, "
              f"max {max(samples):.1f} ms ({len(graph['nodes'])} nodes, {len(graph['edges'])} edges)  "
              f"goal p50 < 100 ms")
    finally:
        for d in daemons:
            d.stop()


if __name__ == "__main__":
    main()
