#!/usr/bin/env python3
"""The running output saver's write rate: 20 full tabs (each restored with
12,000 saved lines) each printing 2 short lines a second, the daemon's
writes measured over a minute from /proc/<pid>/io (write_bytes: what went
to the storage layer; wchar: every byte written, sockets included).

Goal: within 1 MB/s (the saver writes at most 2,000 rows per changed tab
per batch, every two seconds or more).

Usage: bench/saver_write_bench.py [tabs [seconds]]   (QV_BINARY, else ./build/quorvane-headless)
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from restart_bench import Home, Daemon, get_tabs, saved_text, write_saved_tabs  # noqa: E402

WARM_UP_S = 10.0  # every tab prints and has been saved once by then


def io_counters(pid):
    out = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            name, _, value = line.partition(":")
            out[name] = int(value)
    return out


def main():
    tabs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    home = Home()
    write_saved_tabs(home, tabs, saved_text("ordinary"))
    d = Daemon(home=home).wait_ready(timeout=120)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            listed = get_tabs(d.port, d.token)
            if listed is not None and len(listed) >= tabs:
                break
            time.sleep(0.1)
        printer = b"while :; do echo tick-$RANDOM; echo tock; sleep 1; done\n"
        for i in range(tabs):
            status, _, _ = d.request("POST", f"/tabs/{i}/input", body=printer)
            if status != 200:
                raise RuntimeError(f"input to tab {i}: {status}")
        time.sleep(WARM_UP_S)
        before = io_counters(d.proc.pid)
        start = time.monotonic()
        time.sleep(seconds)
        after = io_counters(d.proc.pid)
        took = time.monotonic() - start
        rate = lambda key: (after[key] - before[key]) / took / 1e6  # noqa: E731
        print(f"saver bench: {tabs} full tabs printing 2 lines a second, {took:.0f} s "
              f"(load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores): "
              f"write_bytes {rate('write_bytes'):.3f} MB/s, wchar {rate('wchar'):.3f} MB/s")
    finally:
        d.stop()
        home.cleanup()


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()
