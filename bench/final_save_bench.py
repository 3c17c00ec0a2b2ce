#!/usr/bin/env python3
"""The final save and stop of full-colour tabs.

For each case (N tabs of L lines; default 1, 4 and 20 tabs of 4,000 and
8,000 lines) a daemon starts with N idle shells; each tab runs a small
script that prints L numbered lines of 40 characters whose every cell has
its own 24-bit colour (about 7.5 MB saved per tab of 8,000 lines, 150 MB for
20 such tabs). Once every tab has printed its last line and the running
saver has written it, the daemon gets SIGTERM, and the bench records:
  - stop: from SIGTERM to the daemon's exit (the final save of every tab's
    whole text, then the tabs' ends);
  - CPU: what the daemon used from SIGTERM to its exit (all its threads);
  - the bytes saved (every tab's output file);
  - that every text is whole: each tab's output file holds all its L lines,
    in order, each with its colours.
With --busy the same beside as many busy loops as cores, which are killed
afterwards.

Goal: 20 tabs of 8,000 lines saved and the daemon stopped within 1 s on a
quiet machine and within 5 s beside the busy loops; the time grows with the
text, not faster.

Usage: bench/final_save_bench.py [--busy] [N:L ...]   (QV_BINARY, else ./build/quorvane-headless)
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from restart_bench import Daemon, Home, cpu_s, file_key, get_tabs, write_saved_tabs  # noqa: E402

DEFAULT_CASES = [(1, 4000), (1, 8000), (4, 4000), (4, 8000), (20, 4000), (20, 8000)]
CELLS = 40  # coloured cells per line
FILL_TIMEOUT_S = 600
STOP_TIMEOUT_S = 300

# Prints argv[1] lines "Lnnnnnn" followed by letters, every cell its own
# 24-bit foreground, then a plain end marker.
PRINTER = r"""
import sys
n = int(sys.argv[1])
cells = int(sys.argv[2])
out = sys.stdout
for i in range(n):
    text = ("L%06d" % i + "abcdefghijklmnopqrstuvwxyz" * 4)[:cells]
    out.write("".join("\x1b[38;2;%d;%d;%dm%s" % ((i + c) % 256, (i * 7 + c * 3) % 256, (c * 11) % 256, ch)
                      for c, ch in enumerate(text)) + "\x1b[0m\n")
out.write("PRINTED-%d\n" % n)
out.flush()
"""

SGR = re.compile(r"\x1b\[[0-9;]*m")
NUMBERED = re.compile(r"^L(\d{6})")


def saved_texts(home, n):
    """Each tab's saved text (None when it has no readable file yet)."""
    out = []
    for i in range(n):
        path = os.path.join(home.state_dir, f"output_tab-{file_key(f'tab-{i}')}.json")
        try:
            with open(path, encoding="utf-8") as f:
                out.append(json.load(f))
        except (OSError, ValueError):
            out.append(None)
    return out


def whole(text, lines):
    """Whether the text holds the numbered lines 0..lines-1 in order, each
    coloured cell by cell."""
    if text is None:
        return False
    want = 0
    for line in text.split("\n"):
        plain = SGR.sub("", line)
        m = NUMBERED.match(plain)
        if not m:
            continue
        if int(m.group(1)) != want or len(plain) != CELLS or line.count("\x1b[38;2;") != CELLS:
            return False
        want += 1
    return want == lines


def busy_loops():
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True)
            for _ in range(os.cpu_count() or 1)]


def run_case(tabs, lines):
    home = Home()
    write_saved_tabs(home, tabs)
    printer = os.path.join(home.root, "printer.py")
    with open(printer, "w") as f:
        f.write(PRINTER)
    d = Daemon(home=home).wait_ready(timeout=120)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            listed = get_tabs(d.port, d.token)
            if listed is not None and len(listed) >= tabs:
                break
            time.sleep(0.1)
        command = f"python3 {printer} {lines} {CELLS}\n".encode()
        for i in range(tabs):
            status, _, _ = d.request("POST", f"/tabs/{i}/input", body=command)
            if status != 200:
                raise RuntimeError(f"input to tab {i}: {status}")
        # Printed and saved by the running saver: its last rows hold the
        # marker once the tab has printed everything.
        marker = f"PRINTED-{lines}"
        deadline = time.monotonic() + FILL_TIMEOUT_S
        while True:
            texts = saved_texts(home, tabs)
            if all(t is not None and marker in t for t in texts):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the tabs did not print their lines in time")
            time.sleep(0.5)
        time.sleep(2.5)  # the saver's batch after the marker has been written
        cpu_before = cpu_s(d.proc.pid)
        start = time.monotonic()
        # A stop that hangs is ended (and shows as exit -9).
        hung = threading.Timer(STOP_TIMEOUT_S, os.killpg, (d.proc.pid, signal.SIGKILL))
        hung.start()
        d.proc.send_signal(signal.SIGTERM)
        # Waited for without reaping: the exited daemon's own CPU time (not
        # that of the tabs' programs it reaped) can still be read.
        os.waitid(os.P_PID, d.proc.pid, os.WEXITED | os.WNOWAIT)
        took = time.monotonic() - start
        cpu = cpu_s(d.proc.pid) - cpu_before
        _, status = os.waitpid(d.proc.pid, 0)
        hung.cancel()
        d.proc.returncode = os.waitstatus_to_exitcode(status)
        texts = saved_texts(home, tabs)
        saved = sum(os.path.getsize(os.path.join(home.state_dir, f"output_tab-{file_key(f'tab-{i}')}.json"))
                    for i in range(tabs))
        broken = [i for i, t in enumerate(texts) if not whole(t, lines)]
        return took, cpu, saved, broken, d.proc.returncode
    finally:
        d.stop()
        home.cleanup()


def main():
    args = sys.argv[1:]
    busy = False
    if args[:1] == ["--busy"]:
        busy, args = True, args[1:]
    cases = [tuple(int(x) for x in a.split(":")) for a in args] or DEFAULT_CASES
    loops = busy_loops() if busy else []
    try:
        where = f"beside {len(loops)} busy loops" if busy else "quiet"
        print(f"final save bench ({where}); load now {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        for tabs, lines in cases:
            took, cpu, saved, broken, code = run_case(tabs, lines)
            verdict = "every text whole" if not broken else f"TEXTS NOT WHOLE in tabs {broken}"
            print(f"{tabs} tabs x {lines} lines: stop {took:.2f} s, CPU in the stop {cpu:.2f} s, "
                  f"{saved / 1e6:.1f} MB saved, exit {code}, {verdict} "
                  f"(load {os.getloadavg()[0]:.1f})", flush=True)
    finally:
        for p in loops:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()
