"""A graceful stop while viewers follow a busy tab whose output is all
colour (each cell its own 24-bit colour): the daemon ends with status 0,
never killed by a signal, and its final save holds the last line the tab
showed before the stop. Large output frames are compressed on the
listener's blocking workers, which are still busy at the stop."""

import base64
import json
import os
import signal
import threading
import unittest
import uuid
import zlib

import test_ws_stream as wsc
from harness import Daemon, wait_until
from test_persistence import per_tab, read

ROUNDS = 3
VIEWERS = 3

# Prints rows of 70 cells, each in its own colour, over and over on the
# same line, in large writes (a viewer's frames then come large); once the
# marker file exists, its text goes on a line of its own above that line
# (so that it stays on the screen) and the colours go on.
COLOUR_LOOP = r"""
import os, sys
mark, out = sys.argv[1], sys.stdout.buffer
block = bytearray()
for k in range(70 * 200):
    if k % 70 == 0:
        block += b"\r"
    block += b"\x1b[38;2;%d;%d;%dm%c" % (k % 256, (k * 7) % 256, (k * 13) % 256, 65 + k % 26)
block = bytes(block)
shown = False
while True:
    if not shown and os.path.exists(mark):
        with open(mark, "rb") as f:
            text = f.read().strip()
        if text:
            out.write(b"\r\n" + text + b"\r\n")
            shown = True
    out.write(block)
    out.flush()
"""


class Viewer:
    """A WebSocket viewer of tab 0 from its first byte that reads all the
    time on a thread of its own and notes which of the texts it looks for
    came in its output (the output itself is far too much to keep)."""

    def __init__(self, d, needles):
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(d.port, wsc.upgrade_head(f"/tabs/0/ws?token={d.token}&since=0", key))
        if status != 101:
            sock.close()
            raise AssertionError(f"the viewer was answered {status}")
        sock.settimeout(60)
        self.ws = wsc.WsClient(sock, rest)
        self.lock = threading.Lock()
        self.needles = list(needles)
        self.found = set()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        keep = max(len(n) for n in self.needles)
        tail = b""
        try:
            while True:
                op, payload = self.ws.recv()
                if op == 8:
                    return
                if op != 2 or not payload:
                    continue
                if payload[0] == 2:
                    piece = payload[1:]
                elif payload[0] == 10:
                    piece = zlib.decompress(payload[1:], 31)
                else:
                    continue
                text = tail + piece
                with self.lock:
                    self.found.update(n for n in self.needles if n in text)
                tail = text[-keep:]
        except (EOFError, OSError):
            return

    def has(self, needle):
        with self.lock:
            return needle in self.found

    def close(self):
        self.ws.sock.close()
        self.thread.join(timeout=30)


class StopWithViewers(unittest.TestCase):
    def one_round(self, n):
        d = Daemon().wait_ready()
        viewers = []
        try:
            wait_until(lambda: d.json("GET", "/tabs")[1].get("tabs"), 10, "the first tab", d.log)
            script = os.path.join(d.home.root, "colours.py")
            mark = os.path.join(d.home.root, "mark")
            with open(script, "w") as f:
                f.write(COLOUR_LOOP)
            self.assertEqual(d.request("POST", "/tabs/0/input", body=f"python3 {script} {mark}\n".encode())[0], 200)
            colour = b"\x1b[38;2;"
            viewers = [Viewer(d, (colour,)) for _ in range(VIEWERS)]
            wait_until(lambda: all(v.has(colour) for v in viewers), 30, "colour output at every viewer", d.log)
            marker = f"LAST-BEFORE-STOP-{n}-{uuid.uuid4().hex[:8]}".encode()
            with open(mark + ".tmp", "wb") as f:
                f.write(marker + b"\n")
            os.rename(mark + ".tmp", mark)
            # A viewer far behind may be told of a gap instead of being sent
            # the marker: the tab's screen is what shows it.
            wait_until(lambda: marker in d.request("GET", "/tabs/0/output")[2], 30, "the marker on the tab's screen",
                       d.log)
            # The viewers keep reading, and the tab keeps printing, through
            # the stop.
            d.signal(signal.SIGTERM)
            code = d.wait_exit(timeout=60)
            self.assertEqual(code, 0, f"round {n}: the daemon ended with {code}\n{d.log()}")
            saved = json.loads(read(per_tab(d.home, "output", "Terminal")))
            self.assertIn(marker.decode(), saved, f"round {n}: the final save lacks the last line shown")
        finally:
            for v in viewers:
                v.close()
            d.stop()

    def test_graceful_stop_with_viewers_on_a_busy_colour_tab(self):
        for n in range(ROUNDS):
            with self.subTest(round=n):
                self.one_round(n)


if __name__ == "__main__":
    unittest.main()
