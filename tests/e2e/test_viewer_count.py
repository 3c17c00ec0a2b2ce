"""A viewer's byte count against a real daemon: a viewer opens from 0,
reads, closes, the tab prints more, and it reconnects with its count and its
store; every numbered line must arrive exactly once and in order. Cases: a
store within its capacity, one that dropped a little and many times over,
across a rebuild, and a count kept across a graceful and a kill -9 restart
(a clean start: the whole new store, nothing skipped); over ws and wss."""

import json
import os
import re
import signal
import socket
import unittest
import urllib.parse
import zlib

from harness import Daemon, Home, new_tab_id, numbered_lines_command, tls_context, wait_until
from test_ws_stream import WsClient, exchange, upgrade_head

OUTPUT, GZIP_OUTPUT, POSITION = 2, 10, 13
# 102 bytes on the wire: "N", eight digits, a space, 90 letters, CR LF. The
# first of a command's lines follows the shell's terminal modes on its row.
LINE = re.compile(rb"(?m)(?:^|\r)N(\d{8}) x{90}\r$")
LINE_BYTES = b"N00000000 " + b"x" * 90 + b"\r\n"


def numbers(data):
    return [int(m.group(1)) for m in LINE.finditer(bytes(data))]


def first_break(data, gaps, last):
    """None when the numbered lines of `data` run one by one up to `last`,
    passing only over the gaps the daemon told (`gaps`: where in `data` each
    was told, and how many bytes it skipped), each by as many lines as it
    skipped; else where it breaks, in a few words. A gap may cut a line on
    either side of it, so the lines it passes over hold its bytes and less
    than two lines more."""
    seen = []
    told = 0  # bytes of the gaps told since the last line seen
    cuts = [0] + [at for at, _ in gaps] + [len(data)]
    for i in range(len(cuts) - 1):
        if i > 0:
            if gaps[i - 1][1] < 0:
                return f"a position {-gaps[i - 1][1]} bytes back after line {seen[-1:]}: lines come twice"
            told += gaps[i - 1][1]
        part = numbers(data[cuts[i]:cuts[i + 1]])
        if seen and part:
            skipped = (part[0] - seen[-1] - 1) * len(LINE_BYTES)
            if not (skipped == told == 0 or 0 <= skipped - told < 2 * len(LINE_BYTES)):
                return (f"{seen[-1]} is followed by {part[0]} after a gap told of {told} bytes "
                        f"(line {len(seen)}, from {seen[0]})")
        for j in range(1, len(part)):
            if part[j] != part[j - 1] + 1:
                return f"{part[j - 1]} is followed by {part[j]} (line {len(seen) + j}, from {(seen or part)[0]})"
        if part:
            seen += part
            told = 0
    if not seen:
        return "no numbered line"
    if seen[-1] != last:
        return f"the lines end at {seen[-1]}, not at {last}"
    return None


class CountingViewer:
    """A client that counts the stream as the page does: it takes its count
    and store from position frames, adds the output bytes it gets, starts
    afresh on a reset, and sends both back when it reconnects."""

    def __init__(self):
        self.count = 0
        self.store = ""
        self.data = bytearray()  # what it shows: the output since its last reset
        self.positions = []
        # Each gap the daemon told (the store dropped what the viewer had not
        # read yet): where in `data` it was told, and how many bytes it skipped.
        self.gaps = []

    def session(self, d, tab_id, tls, marker):
        """One session: reads until the output it shows holds `marker`."""
        sock = socket.create_connection(("127.0.0.1", d.tls_port if tls else d.port), timeout=60)
        if tls:
            sock = tls_context(["http/1.1"]).wrap_socket(sock, server_hostname="localhost")
        query = f"token={urllib.parse.quote(d.token)}&since={self.count}&store={urllib.parse.quote(self.store)}"
        status, _, rest = exchange(sock, upgrade_head(f"/tabs/by-id/{tab_id}/ws?{query}"))
        if status != 101:
            raise AssertionError(f"upgrade answered {status}")
        ws = WsClient(sock, rest)
        looked = 0
        try:
            while marker not in bytes(self.data[looked:]):
                looked = max(0, len(self.data) - len(marker))
                op, payload = ws.recv()
                if op != 2 or not payload:
                    continue
                if payload[0] == POSITION:
                    p = json.loads(payload[1:])
                    self.positions.append(p)
                    if p["reset"]:
                        self.data = bytearray()
                        self.gaps = []
                        looked = 0
                    elif p["offset"] != self.count:
                        # Backwards too: lines come twice, and the check says so.
                        self.gaps.append((len(self.data), p["offset"] - self.count))
                    self.store, self.count = p["store"], p["offset"]
                elif payload[0] in (OUTPUT, GZIP_OUTPUT):
                    out = payload[1:] if payload[0] == OUTPUT else zlib.decompress(payload[1:], 31)
                    self.data += out
                    self.count += len(out)
        finally:
            sock.close()


class ViewerCount(unittest.TestCase):
    TAB_ID = "6a1d0c52-93e4-4b1f-8f0e-2c7d5b9a1e44"

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.write_saved_tabs({"tabs": [{"id": self.TAB_ID, "name": "count", "cwd": self.home.root}],
                                    "active": 0})
        self.d = None
        self.start()
        self.tab = self.TAB_ID
        self.printed = 0
        self.marks = 0

    def tearDown(self):
        if self.d:
            self.d.stop()

    def start(self):
        self.d = Daemon(home=self.home).wait_ready()

    def new_tab(self):
        """A tab of its own (with a store of its own) for the next case."""
        before = len(self.d.json("GET", "/tabs")[1]["tabs"])
        self.assertTrue(new_tab_id(self.d.json("POST", "/tabs", {"cwd": self.home.root})))
        tabs = wait_until(lambda: len(self.d.json("GET", "/tabs")[1]["tabs"]) > before and
                          self.d.json("GET", "/tabs")[1]["tabs"], 30, "the new tab", self.d.log)
        self.tab = tabs[-1]["id"]

    def print_lines(self, n):
        """Types a loop printing the next `n` numbered lines; returns the
        marker the shell prints after them."""
        first, self.printed = self.printed + 1, self.printed + n
        self.marks += 1
        cmd, mark = numbered_lines_command(first, self.printed, self.marks)
        wait_until(lambda: self.d.request("POST", f"/tabs/by-id/{self.tab}/input", body=cmd)[0] == 200,
                   30, "the input taken", self.d.log)
        return mark.encode()

    def shell_pid(self):
        pid_file = os.path.join(self.home.root, "pid")
        self.d.request("POST", f"/tabs/by-id/{self.tab}/input", body=f"echo $$ > {pid_file}.tmp; "
                                                                          f"mv {pid_file}.tmp {pid_file}\n")
        try:
            with open(pid_file) as f:
                return f.read().strip() or None
        except FileNotFoundError:
            return None

    def rebuild(self):
        before = wait_until(self.shell_pid, 30, "the shell's pid", self.d.log)
        status, _ = self.d.json("POST", f"/tabs/by-id/{self.tab}/ssh-agent", {"enabled": False})
        self.assertEqual(status, 200)
        wait_until(lambda: self.shell_pid() not in (None, before), 30, "the rebuilt shell", self.d.log)

    def restart(self, how):
        if how == "graceful":
            self.d.signal(signal.SIGTERM)
            self.assertEqual(self.d.wait_exit(timeout=60), 0)
        else:
            os.killpg(self.d.proc.pid, signal.SIGKILL)
            self.d.proc.wait()
        self.d.stop()
        self.start()
        wait_until(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), 30, "the saved tab", self.d.log)

    def test_counts(self):
        # name, lines printed before the first session, what happens while
        # the viewer is away, listener
        cases = (
            ("within its capacity", 30_000, None, False),
            ("dropped a little", 42_000, None, True),
            ("dropped many times over", 128_000, None, False),
            ("dropped many times over", 128_000, None, True),
            ("across a rebuild", 42_000, "rebuild", True),
            ("across a graceful restart", 3_000, "graceful", False),
            ("across a kill -9 restart", 3_000, "kill", True),
        )
        for name, lines, away, tls in cases:
            with self.subTest(case=name, listener="wss" if tls else "ws"):
                # The restarts follow the saved tab, which keeps its id.
                if away in ("graceful", "kill"):
                    self.tab = self.TAB_ID
                else:
                    self.new_tab()
                self.one_case(lines, away, tls)

    def one_case(self, lines, away, tls):
        viewer = CountingViewer()
        marker = self.print_lines(lines)
        viewer.session(self.d, self.tab, tls, marker)
        first = numbers(viewer.data)
        self.assertTrue(first and first[-1] == self.printed, f"the first session ends at {first[-1:]}")
        if lines * 102 < 4_000_000 and away not in ("graceful", "kill"):
            self.assertEqual(first[0], self.printed - lines + 1, "the first session starts late")
        if away == "rebuild":
            self.rebuild()
        elif away in ("graceful", "kill"):
            self.restart(away)
        reconnected_at = len(viewer.positions)
        if away in ("graceful", "kill"):
            # The new store passes the count kept from the old one before the
            # viewer comes back: only the store's identity tells them apart.
            after = viewer.count // 100
            marker = self.print_lines(after)
            wait_until(lambda: marker in self.d.request("GET", f"/tabs/by-id/{self.tab}/output")[2], 60,
                       "the lines printed after the restart", self.d.log)
        else:
            marker = self.print_lines(20)
        viewer.session(self.d, self.tab, tls, marker)
        self.assertGreater(len(viewer.positions), reconnected_at, "no position frame before the output")
        position = viewer.positions[reconnected_at]
        seen = numbers(viewer.data)
        if away in ("graceful", "kill"):
            # A count of a store this daemon does not have: a clean start,
            # and everything the new shell printed is there.
            self.assertTrue(position["reset"], position)
            first_new = self.printed - after + 1
            self.assertTrue(first_new in seen, f"line {first_new}, the first printed after the restart, is missing; "
                                                f"the lines run {seen[:1]}..{seen[-1:]}; positions {viewer.positions}")
        else:
            self.assertEqual(position["reset"], False, position)
        broken = first_break(viewer.data, viewer.gaps, self.printed)
        self.assertIsNone(broken, f"lines repeated, missing or out of order; positions {viewer.positions}")


class StoreNotHeld(unittest.TestCase):
    """A count that names a store the daemon does not hold, whatever the
    length of that store's name, gets the clean start: a position frame with
    `reset`, and the store from its start."""

    def first_position(self, d, tab_id, since, store):
        """The first position frame of a session opened with `since` and
        `store`, or None when output comes before any."""
        sock = socket.create_connection(("127.0.0.1", d.port), timeout=60)
        try:
            query = f"token={urllib.parse.quote(d.token)}&since={since}&store={urllib.parse.quote(store)}"
            status, _, rest = exchange(sock, upgrade_head(f"/tabs/by-id/{tab_id}/ws?{query}"))
            self.assertEqual(status, 101)
            ws = WsClient(sock, rest)
            while True:
                op, payload = ws.recv()
                if op != 2 or not payload:
                    continue
                if payload[0] == POSITION:
                    return json.loads(payload[1:])
                if payload[0] in (OUTPUT, GZIP_OUTPUT):
                    return None
        finally:
            sock.close()

    def test_any_store_not_held_gets_a_clean_start(self):
        d = Daemon().wait_ready()
        self.addCleanup(d.stop)
        tab_id = wait_until(lambda: (d.json("GET", "/tabs")[1] or {}).get("tabs"), 30, "the first tab",
                            d.log)[0]["id"]
        # A count the store holds: its first bytes are there.
        wait_until(lambda: d.request("GET", f"/tabs/by-id/{tab_id}/output")[2], 30, "the shell's first output",
                   d.log)
        held = self.first_position(d, tab_id, 0, "")
        self.assertIsNotNone(held)
        own = held["store"]
        for name, store, reset in (
            ("the store itself", own, False),
            ("another store's id", "0123456789abcdef", True),
            ("64 bytes", "a" * 64, True),
            ("65 bytes", "a" * 65, True),
            ("300 bytes", "b" * 300, True),
        ):
            with self.subTest(store=name):
                p = self.first_position(d, tab_id, 1, store)
                self.assertIsNotNone(p, "output came before any position frame")
                self.assertEqual((p["reset"], p["store"]), (reset, own), p)
                self.assertEqual(p["offset"], 1 if not reset else 0, p)


if __name__ == "__main__":
    unittest.main()
