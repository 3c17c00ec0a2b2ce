"""Many tabs rebuilt in place at once while each has a viewer that reads as
it goes: every viewer gets every byte of its tab once and in order, whatever
the published tab list still names, and a viewer that reconnects from its
byte count gets exactly what was printed while it was away. A rebuilt tab
goes on in its own store, so a viewer from 0 gets everything the tab printed
before, earlier rebuilds included."""

import os
import re
import socket
import threading
import time
import zlib

import test_ws_stream as wss
from harness import DaemonTest

SEQ = list(range(1, 3001))
# Programs each tab runs when it is rebuilt.
BUSY = 20


class Viewer:
    """A WebSocket viewer of one tab that takes every frame as it comes, on
    its own thread, and counts the output bytes it took, as the viewer page
    does."""

    def __init__(self, port, path):
        status, _, rest, s = wss.raw_request(port, wss.upgrade_head(path))
        assert status == 101, status
        s.settimeout(None)
        self.ws = wss.WsClient(s, rest)
        self.out = bytearray()
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                op, payload = self.ws.recv()
                if op != 2 or not payload or payload[0] not in (2, 10):
                    continue
                data = payload[1:] if payload[0] == 2 else zlib.decompress(payload[1:], 31)
                with self.cond:
                    self.out += data
                    self.cond.notify_all()
        except (OSError, EOFError):
            pass

    def wait_for(self, marker, timeout=30):
        with self.cond:
            return self.cond.wait_for(lambda: marker in self.out, timeout)

    def close(self):
        """Ends the connection; the output taken until then."""
        try:
            self.ws.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(10)
        self.ws.sock.close()
        return bytes(self.out)


def up_to(out, marker):
    return out[:out.index(marker) + len(marker)]


def numbered(out, prefix=b""):
    """The numbers of the lines that are `prefix` and a number, in order. A
    line may follow the shell's terminal modes on the same row (after a
    carriage return)."""
    rows = (line.rstrip(b"\r").rsplit(b"\r", 1)[-1] for line in out.split(b"\n"))
    return [int(m.group(1)) for m in (re.fullmatch(re.escape(prefix) + rb"(\d+)", row) for row in rows) if m]


def first_odd_rows(out, want):
    """The rows around the first place where the numbered lines of `out`
    part from `want`, as they came (for a failure's message)."""
    rows = out.split(b"\n")
    n = 0
    for i, line in enumerate(rows):
        row = line.rstrip(b"\r").rsplit(b"\r", 1)[-1]
        if re.fullmatch(rb"\d+", row):
            if n >= len(want) or int(row) != want[n]:
                return rows[max(0, i - 3):i + 3]
            n += 1
        elif n < len(want) and want[n] != 1 and b"mark-" not in row:
            # Inside a run of numbers, a row that is no number.
            return rows[max(0, i - 3):i + 3]
    return rows[-3:]


class RespawnBurstTest(DaemonTest):
    def tabs(self):
        status, doc = self.d.json("GET", "/tabs")
        self.assertEqual(status, 200)
        return [t["id"] for t in doc["tabs"]]

    def type_into(self, tid, text):
        status, _, _ = self.d.request("POST", f"/tabs/by-id/{tid}/input", body=text)
        self.assertEqual(status, 200)

    def shell_pid(self, tid):
        pid_file = os.path.join(self.d.home.root, f"pid-{tid}")
        self.type_into(tid, f"echo $$ > {pid_file}\n")
        time.sleep(0.1)
        try:
            with open(pid_file) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return text.strip() if text.endswith("\n") else None

    def respawn_all(self, ids):
        """Rebuilds every tab at once (one burst of concurrent requests) and
        returns once each one runs its new shell."""
        before = {tid: self.wait_for(lambda: self.shell_pid(tid), timeout=10, what="a shell's pid") for tid in ids}
        gate = threading.Barrier(len(ids))
        answers = {}

        def post(tid):
            gate.wait()
            answers[tid] = self.d.json("POST", f"/tabs/by-id/{tid}/ssh-agent", {"enabled": False})[0]

        threads = [threading.Thread(target=post, args=(tid,)) for tid in ids]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(answers, {tid: 200 for tid in ids})
        for tid in ids:
            self.wait_for(lambda: self.shell_pid(tid) not in (None, before[tid]), timeout=30, what="a rebuilt shell")

    def check_burst(self, count, rounds):
        while len(self.tabs()) < count:
            have = len(self.tabs())
            self.assertEqual(self.d.json("POST", "/tabs", {"cwd": self.d.home.root})[0], 200)
            self.wait_for(lambda: len(self.tabs()) > have, timeout=10, what="a new tab")
        ids = self.tabs()[:count]
        # What each tab printed in earlier bursts comes first to a viewer
        # from 0: (numbered lines, rounds' marks) per tab.
        if not hasattr(self, "earlier"):
            self.earlier = {}
        viewers = {tid: Viewer(self.d.port, f"/tabs/by-id/{tid}/ws?token={self.d.token}&since=0") for tid in ids}
        for r in range(rounds):
            # Each tab also runs a few dozen programs, as a busy tab does:
            # ending them all makes each rebuild take a while, so the
            # published tab list lags the moves by several of the sessions'
            # looks at their tab.
            # A mark names its burst too: a viewer from 0 also holds the
            # marks of earlier bursts, and one of those would end the wait
            # while this round's lines still come.
            for k, tid in enumerate(ids):
                self.type_into(tid, f"for i in $(seq {BUSY}); do sleep 600 & done; "
                                    f"seq 1 3000; echo mark-{count}-{r}-{k}-$((6*7))\n")
            for k, tid in enumerate(ids):
                self.assertTrue(viewers[tid].wait_for(f"mark-{count}-{r}-{k}-42".encode()), f"round {r}, tab {k}")
            self.respawn_all(ids)

        # Each viewer's count is exact: once away, a reconnect from it gets
        # the rest of the stream, which a new viewer of the tab's store ends
        # with as well.
        counted = {tid: viewers[tid].close() for tid in ids}
        for k, tid in enumerate(ids):
            done = os.path.join(self.d.home.root, f"away-{count}-{tid}")
            self.type_into(tid, f"seq -f away-%g 1 500; echo away-{count}-{k}-$((6*7)); touch {done}\n")
            self.wait_for(lambda: os.path.exists(done), timeout=15, what="the output printed while away")
        for k, tid in enumerate(ids):
            seen = counted[tid]
            before_rounds, before_marks = self.earlier.get(tid, (0, []))
            with self.subTest(tabs=count, tab=k):
                nums = numbered(seen)
                self.assertTrue(nums == SEQ * (before_rounds + rounds),
                                f"{len(nums)} numbered lines for {before_rounds + rounds} rounds: "
                                "a shell's output came twice or out of order; "
                                f"first odd rows: {first_odd_rows(seen, SEQ * (before_rounds + rounds))!r}")
                marks = re.findall(rb"mark-\d+-(\d+)-\d+-42", seen)
                self.assertEqual(marks, before_marks + [str(r).encode() for r in range(rounds)])
                self.earlier[tid] = (before_rounds + rounds, marks)

                marker = f"away-{count}-{k}-42".encode()
                back = Viewer(self.d.port, f"/tabs/by-id/{tid}/ws?token={self.d.token}&since={len(seen)}")
                fresh = Viewer(self.d.port, f"/tabs/by-id/{tid}/ws?token={self.d.token}&since=0")
                self.assertTrue(back.wait_for(marker) and fresh.wait_for(marker))
                rest, whole = up_to(back.close(), marker), up_to(fresh.close(), marker)
                self.assertEqual(numbered(rest, b"away-"), list(range(1, 501)))
                self.assertNotIn(b"mark-", rest)
                # The new viewer has the tab's store from its start: what it
                # got before the reconnect's first byte is the end of what
                # the first viewer had counted.
                self.assertTrue(whole.endswith(rest))
                before = whole[:len(whole) - len(rest)]
                self.assertTrue(seen.endswith(before), "the count does not match the bytes taken")

    def test_viewers_get_each_store_once_when_tabs_respawn_at_once(self):
        for count, rounds in ((6, 3), (12, 2)):
            self.check_burst(count, rounds)
