#!/usr/bin/env python3
"""Keystroke-to-echo latency through `remote attach`, and the time of a
10 MiB `remote get`, against a second daemon on loopback.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home, adds it as endpoint `lab` in a second home, attaches to its
first tab on a pseudo-terminal and types one letter at a time, timing each
until the remote shell's echo of it comes back through the mirror. Goals:
median <= 200 ms and p95 <= 350 ms (the 250 ms output poll is the floor);
a 10 MiB get under 1 s.

Usage: bench/attach_echo.py [--samples N]
"""

import argparse
import json
import os
import pty
import random
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, Home, run_cli  # noqa: E402


def wait_for(fd, needle, timeout=5):
    seen = b""
    deadline = time.monotonic() + timeout
    while needle not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no {needle!r} in {seen[-200:]!r}")
        if select.select([fd], [], [], left)[0]:
            seen += os.read(fd, 4096)
    return seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=50)
    args = ap.parse_args()
    remote = Daemon().wait_ready()
    home = Home()
    try:
        while not remote.json("GET", "/tabs")[1]["tabs"]:
            time.sleep(0.05)
        run_cli(home, "remote", "add", "--label", "lab", "--url", remote.url, "--token", remote.token)
        master, slave = pty.openpty()
        proc = subprocess.Popen([os.environ["QV_BINARY"], "remote", "attach", "lab", "#0"], env=home.env(),
                                stdin=slave, stdout=slave, stderr=subprocess.DEVNULL)
        wait_for(master, b"", 1)
        time.sleep(2)
        while select.select([master], [], [], 0.3)[0]:
            os.read(master, 4096)
        samples = []
        letters = "abcdefghijklmnopqrstuvwxyz"
        for i in range(args.samples):
            mark = letters[i % len(letters)].encode()
            # Keys come at random moments, not in step with the output poll
            # (typing right after an echo would always wait a whole poll).
            time.sleep(random.uniform(0, 0.3))
            start = time.monotonic()
            os.write(master, mark)
            wait_for(master, mark)
            samples.append((time.monotonic() - start) * 1000)
            if i % 20 == 19:
                os.write(master, b"\x15")  # clear the typed line
                time.sleep(0.6)
                while select.select([master], [], [], 0.1)[0]:
                    os.read(master, 4096)
        os.write(master, b"\x15\x11")
        proc.wait(timeout=10)
        os.close(master)
        os.close(slave)

        work = os.path.join(home.root, "work")
        os.makedirs(work)
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.write(os.urandom(10 * 1024 * 1024))
        env = home.env()
        start = time.monotonic()
        put = subprocess.run([os.environ["QV_BINARY"], "remote", "put", "lab", "big.bin", "--tab", "#0"], cwd=work,
                             env=env, capture_output=True)
        put_s = time.monotonic() - start
        start = time.monotonic()
        get = subprocess.run([os.environ["QV_BINARY"], "remote", "get", "lab", "inbox/big.bin", "--tab", "#0", "-o",
                              "back.bin"], cwd=work, env=env, capture_output=True)
        get_s = time.monotonic() - start
        samples.sort()
        print(json.dumps({
            "samples": len(samples),
            "echo_median_ms": round(statistics.median(samples), 1),
            "echo_p95_ms": round(samples[int(len(samples) * 0.95) - 1], 1),
            "put_10mib_s": round(put_s, 3) if put.returncode == 0 else put.stderr.decode().strip(),
            "get_10mib_s": round(get_s, 3) if get.returncode == 0 else get.stderr.decode().strip(),
        }))
    finally:
        remote.stop()
        home.cleanup()


if __name__ == "__main__":
    main()
