"""Terminal-stream viewers for the lane tests and the viewer benchmarks: a
viewer that reads its stream and notes when its output came, a link holder
that keeps reopening viewers of one tab, and viewers opening all at once.
Every viewer reads at full speed on a thread of its own and notes how its
stream ended: a close frame, or the connection ended without one."""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

from harness import tls_context
from test_ws_stream import WsClient, exchange, upgrade_head

OUTPUT, STATUS, GZIP_OUTPUT, PREVIEW, POSITION = 2, 3, 10, 12, 13
CLOSE = 8
# The frames a replay begins with: its preview, else its first output.
REPLAY_FRAMES = (PREVIEW, OUTPUT, GZIP_OUTPUT)
# A line of print_lines_forever: its number and when it was printed.
STAMPED_LINE = re.compile(rb"tick-\d+ (\d+\.\d+)\r?\n")
# What one read of a viewer may take at most: a bound, never a measure.
READ_BOUND_S = 120


def stream_path(tab_id, token, since=0):
    return f"/tabs/by-id/{tab_id}/ws?token={token}&since={since}"


def connect(port, tls=False, timeout=READ_BOUND_S, receive_buffer=0):
    sock = socket.socket()
    sock.settimeout(timeout)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    try:
        sock.connect(("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    if tls:
        sock = tls_context(alpn=["http/1.1"]).wrap_socket(sock, server_hostname="127.0.0.1")
    return sock


def tls_up(d):
    """Whether the daemon's TLS listener takes connections yet."""
    try:
        socket.create_connection(("127.0.0.1", d.tls_port), timeout=1).close()
        return True
    except OSError:
        return False


def upgrade(sock, path):
    """The stream's client once the daemon answered 101."""
    status, _, rest = exchange(sock, upgrade_head(path))
    if status != 101:
        raise RuntimeError(f"the upgrade of {path.split('?')[0]} answered {status}")
    return WsClient(sock, rest)


class PacedReads:
    """A socket read at most `rate` bytes a second: a slow viewer."""

    def __init__(self, sock, rate):
        self.sock, self.rate = sock, rate
        self.began, self.taken = time.monotonic(), 0

    def recv(self, n):
        time.sleep(max(0.0, self.began + self.taken / self.rate - time.monotonic()))
        data = self.sock.recv(min(n, 4096))
        self.taken += len(data)
        return data


class Viewer(threading.Thread):
    """One viewer of a stream, opened on `start()` and read until `stop()`
    or its end. Notes (monotonic seconds) when it asked, when its first
    output frame came, the output bytes it counted and the gaps it was told
    of, and its end (`ended`): `close` is the close frame's (code, reason);
    `cut` is set when the connection ended without one. With `watch`, notes
    when its output or a preview first held those bytes (`saw`, and in which
    of the two: `saw_in`); with `pace`, it reads at most that many bytes a
    second, through a receive buffer of `receive_buffer` bytes when that is
    given. Notes when its replay began (`replay_began`: its preview or its
    first output, whichever came first) and, with `stamped`, when each line
    of print_lines_forever was printed and when it came (`lines`)."""

    def __init__(self, port, path, tls=False, together=None, watch=None, pace=None, receive_buffer=0,
                 stamped=False):
        super().__init__(daemon=True)
        self.port, self.path, self.tls = port, path, tls
        self.watch, self.pace, self.receive_buffer = watch, pace, receive_buffer
        self.stamped = stamped
        self.lines = []
        self.unended = b""  # output after the last whole line, when stamped
        self.saw = None
        self.saw_in = None
        self.ended = None
        self.tail = b""
        # A barrier the viewer waits at before it asks, with others.
        self.together = together
        self.asked = None
        self.first_output = None
        self.replay_began = None
        self.arrivals = []
        self.types = []
        self.close = None
        self.cut = False
        # Output bytes counted from the stream's start (a position frame
        # sets the count), and the bytes the stream skipped in gaps after
        # its first output: (count before, count after) of each.
        self.count = 0
        self.gaps = []
        self.error = None
        self.stopping = False
        self.sock = None

    def run(self):
        try:
            if self.together is not None:
                self.together.wait()
            self.asked = time.monotonic()
            self.sock = connect(self.port, self.tls, receive_buffer=self.receive_buffer)
            ws = upgrade(self.sock, self.path)
            if self.pace:
                ws.sock = PacedReads(ws.sock, self.pace)
            while not self.stopping:
                op, payload = ws.recv()
                if op == CLOSE:
                    self.close = (struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None,
                                  payload[2:].decode(errors="replace"))
                    return
                if op != 2 or not payload:
                    continue
                self.types.append(payload[0])
                if payload[0] in REPLAY_FRAMES and self.replay_began is None:
                    self.replay_began = time.monotonic()
                if payload[0] == POSITION:
                    offset = json.loads(payload[1:])["offset"]
                    if self.first_output is not None and offset != self.count:
                        self.gaps.append((self.count, offset))
                    self.count = offset
                elif payload[0] == PREVIEW:
                    # The screen as the store stood when it was rendered, the
                    # newest lines at the bottom: a preview that shows the
                    # watched bytes was made after they were printed.
                    if self.watch and self.saw is None and self.watch in payload[1:]:
                        self.saw, self.saw_in = time.monotonic(), "preview"
                elif payload[0] in (OUTPUT, GZIP_OUTPUT):
                    if payload[0] == OUTPUT:
                        self.count += len(payload) - 1
                    else:  # a gzip member's last four bytes hold its content's length
                        self.count += struct.unpack("<I", payload[-4:])[0]
                    now = time.monotonic()
                    if self.first_output is None:
                        self.first_output = now
                    self.arrivals.append(now)
                    if self.watch:
                        self.look_for_watched(payload)
                    if self.stamped:
                        self.note_lines(payload, now)
        except EOFError:
            if not self.stopping:
                self.cut = True
        except OSError as e:
            if not self.stopping:
                self.cut = True
                self.error = e
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
        finally:
            self.ended = time.monotonic()

    def look_for_watched(self, payload):
        text = payload[1:] if payload[0] == OUTPUT else zlib.decompress(payload[1:], 31)
        if self.saw is None and self.watch in self.tail + text:
            self.saw, self.saw_in = time.monotonic(), "output"
        self.tail = (self.tail + text)[-len(self.watch):]

    def note_lines(self, payload, now):
        text = self.unended + (payload[1:] if payload[0] == OUTPUT else zlib.decompress(payload[1:], 31))
        end = 0
        for m in STAMPED_LINE.finditer(text):
            self.lines.append((float(m.group(1)), now))
            end = m.end()
        self.unended = text[max(end, text.rfind(b"\n") + 1):]

    def stop(self):
        self.stopping = True
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        self.join(timeout=READ_BOUND_S)

    def first_output_after(self):
        """Seconds from asking to the first output frame; None before it."""
        return None if self.first_output is None else self.first_output - self.asked

    def lost(self):
        """Output bytes the stream skipped after its first output."""
        return sum(b - a for a, b in self.gaps)

    def worst_gap(self, since, until):
        """The longest time in [since, until] without an output frame."""
        marks = [since] + [t for t in self.arrivals if since < t < until] + [until]
        return max(b - a for a, b in zip(marks, marks[1:]))


class ReopenFlood:
    """One link holder keeping `n` viewers of a tab reopening: each opens
    the stream from the start, reads until its first output frame and
    leaves, and does it again, until `stop()`. Notes each opened stream's
    (asked, replay began) in `replays` (None: it never began)."""

    def __init__(self, port, path, n, tls=False):
        self.port, self.path, self.n, self.tls = port, path, n, tls
        self.opened = 0
        self.replays = []
        self.errors = []
        self.stopping = False
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.loop, daemon=True) for _ in range(n)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def loop(self):
        while not self.stopping:
            sock = None
            asked, began, upgraded = time.monotonic(), None, False
            try:
                sock = connect(self.port, self.tls, timeout=30)
                ws = upgrade(sock, self.path)
                upgraded = True
                while not self.stopping:
                    op, payload = ws.recv()
                    if began is None and op == 2 and payload and payload[0] in REPLAY_FRAMES:
                        began = time.monotonic()
                    if op == CLOSE or (op == 2 and payload and payload[0] in (OUTPUT, GZIP_OUTPUT)):
                        # Counted only once its replay began (or it was
                        # closed), never for a stop that cut its wait.
                        with self.lock:
                            self.opened += 1
                        break
            except (OSError, EOFError, RuntimeError) as e:
                with self.lock:
                    self.errors.append(e)
                time.sleep(0.05)
            finally:
                if sock is not None:
                    sock.close()
                if upgraded:
                    with self.lock:
                        self.replays.append((asked, began))

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join(timeout=READ_BOUND_S)


def open_together(port, path, n, tls=False, watch=None):
    """`n` viewers asking for the stream at the same moment, each reading at
    full speed (and watching for `watch`); started, and returned once all
    have asked."""
    barrier = threading.Barrier(n + 1, timeout=READ_BOUND_S)
    viewers = [Viewer(port, path, tls, together=barrier, watch=watch) for _ in range(n)]
    for v in viewers:
        v.start()
    barrier.wait()
    return viewers


def overtaken(replays, due, came):
    """What was due at `due` and came at `came` waited behind: of the
    replays (asked, began) waiting at `due` (asked before it, not begun by
    then), how many there were and how many began by `came`. Work queued
    behind them comes only after all of them."""
    waiting = [began for asked, began in replays if asked < due and (began is None or began > due)]
    return len(waiting), sum(1 for began in waiting if began is not None and began <= came)


def print_lines_forever(d, tab_id, period=0.05):
    """Has the tab print a numbered line every `period` seconds until it is
    closed or interrupted: one process, so that the lines keep their pace
    on a loaded machine. Each line carries when it was printed (the
    monotonic clock, which every process here shares)."""
    loop = (f"import time\nfor i in range(10**9):\n  print('tick-%d %.6f' % (i, time.monotonic()), flush=True)\n"
            f"  time.sleep({period})")
    d.request("POST", f"/tabs/by-id/{tab_id}/input", body=f"python3 -c \"{loop}\"\r")


def print_and_wait(d, tab_id, command, timeout=300):
    """Types `command` into the tab and waits until it has run; what it
    printed last then reaches the store within a moment."""
    done = os.path.join(d.home.root, f"printed-{tab_id}")
    d.request("POST", f"/tabs/by-id/{tab_id}/input", body=f"{command}; touch {done}\r")
    deadline = time.monotonic() + timeout
    while not os.path.exists(done):
        if time.monotonic() > deadline:
            raise AssertionError(f"the tab {tab_id} did not finish printing")
        time.sleep(0.05)
    time.sleep(1)


class ViewerProcess:
    """A Viewer in a process of its own, so that many viewers reading at full
    speed are not held back by one interpreter: it reads until `stop()`,
    which returns what it noted (count, gaps, lost, first_output_after, cut,
    close)."""

    def __init__(self, port, path, tls=False):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(port), path,
                                      "tls" if tls else "plain"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The process says "open" once its stream has begun.
        if self.proc.stdout.readline().strip() != "open":
            raise RuntimeError("the viewer process did not open its stream")

    def stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        out = self.proc.stdout.readline()
        self.proc.wait(timeout=READ_BOUND_S)
        return json.loads(out) if out.strip() else {"error": "the viewer process said nothing"}


def _viewer_process(port, path, tls):
    v = Viewer(int(port), path, tls == "tls")
    v.start()
    deadline = time.monotonic() + READ_BOUND_S
    while STATUS not in v.types and v.error is None and not v.cut and time.monotonic() < deadline:
        time.sleep(0.01)
    print("open", flush=True)
    sys.stdin.readline()
    v.stopping = True
    print(json.dumps({"count": v.count, "gaps": v.gaps, "lost": v.lost(), "first_output_after": v.first_output_after(),
                      "cut": v.cut, "close": v.close, "error": None if v.error is None else repr(v.error)}),
          flush=True)
    os._exit(0)


if __name__ == "__main__":
    _viewer_process(*sys.argv[1:4])
