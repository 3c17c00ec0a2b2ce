#!/usr/bin/env python3
"""Throughput of one tab printing 64 MiB, without and with a viewer attached.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home, types a command into its first tab that prints 64 MiB of
base64 text and writes the elapsed milliseconds to a file, and runs it twice:
once with nobody watching and once with a WebSocket viewer that reads every
frame as fast as it can. A viewer must not slow the tab by more than 10 %.

Usage: bench/viewer_throughput.py [--rounds N]
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Daemon  # noqa: E402
from test_ws_stream import WsClient, raw_request, upgrade_head  # noqa: E402

PRINT_BYTES = 64 * 1024 * 1024
RAW_BYTES = PRINT_BYTES * 3 // 4  # base64 grows by 4/3


def type_command(d, text):
    status, _, body = d.request("POST", "/tabs/0/input", body=text)
    if status != 200:
        raise RuntimeError(f"input refused: {status} {body!r}")


def run_print(d, out_file, timeout=300):
    if os.path.exists(out_file):
        os.remove(out_file)
    cmd = (f"s=$(date +%s%N); head -c {RAW_BYTES} /dev/urandom | base64 -w 200; e=$(date +%s%N); "
           f"echo $(( (e - s) / 1000000 )) > {out_file}.tmp; mv {out_file}.tmp {out_file}\n")
    type_command(d, cmd)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(out_file):
            with open(out_file) as f:
                return int(f.read().strip())
        time.sleep(0.05)
    raise RuntimeError("the print did not finish")


class Viewer(threading.Thread):
    def __init__(self, d):
        super().__init__(daemon=True)
        path = f"/tabs/0/ws?token={d.token}"
        status, _, rest, sock = raw_request(d.port, upgrade_head(path))
        if status != 101:
            raise RuntimeError(f"upgrade answered {status}")
        sock.settimeout(None)
        self.ws = WsClient(sock, rest)
        self.bytes = 0
        self.frames = 0
        self.stop = False

    def run(self):
        try:
            while not self.stop:
                op, payload = self.ws.recv()
                if op != 2 or not payload:
                    continue
                self.frames += 1
                if payload[0] == 2:
                    self.bytes += len(payload) - 1
                elif payload[0] == 10 and len(payload) >= 5:
                    # The gzip trailer holds the content length; the viewer
                    # stays cheap so that it measures the daemon, not itself.
                    self.bytes += int.from_bytes(payload[-4:], "little")
        except (EOFError, OSError):
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if not os.environ.get("QV_BINARY"):
        os.environ["QV_BINARY"] = os.path.join(HERE, "..", "build", "quorvane-headless")
    d = Daemon().wait_ready()
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status, body = d.json("GET", "/tabs")
            if body.get("tabs"):
                break
            time.sleep(0.1)
        time.sleep(1.0)
        out_file = os.path.join(d.home.root, "elapsed_ms")
        type_command(d, "stty -echo; PS1=''\n")
        time.sleep(0.5)
        alone, watched = [], []
        for _ in range(args.rounds):
            alone.append(run_print(d, out_file))
            v = Viewer(d)
            v.start()
            watched.append(run_print(d, out_file))
            time.sleep(0.5)
            v.stop = True
            v.ws.sock.close()
            print(f"  round: alone {alone[-1]} ms, watched {watched[-1]} ms "
                  f"(viewer got {v.bytes / 1048576:.1f} MiB in {v.frames} frames)")
        best_alone, best_watched = min(alone), min(watched)
        mib_s = lambda ms: PRINT_BYTES / 1048576 / (ms / 1000)
        slowdown = (best_watched - best_alone) / best_alone * 100
        print(f"viewer_throughput: 64 MiB alone {best_alone} ms ({mib_s(best_alone):.0f} MiB/s), "
              f"with a viewer {best_watched} ms ({mib_s(best_watched):.0f} MiB/s), slowdown {slowdown:+.1f} %")
        return 0 if slowdown <= 10 else 1
    finally:
        d.stop()


if __name__ == "__main__":
    sys.exit(main())
