"""A mixed soak against one real daemon: every path the daemon serves at
once, for a given number of seconds, with a table of invariants.

One daemon in a throw-away home (free loopback ports) with a few saved tabs,
each with its own working directory and read-write and read-only share
tokens. Each tab runs a printer of numbered lines (each line carries its
tab, its shell's generation, its number and a CRC of the three, so a line
that changed, came twice, out of order or not at all shows). At the same
time:

- viewers of every tab over both listeners with every credential that opens
  a stream: some keep up, some lag (a small receive buffer, seconds without
  reading), some close and reconnect from their byte count (`since`) and
  the store it counts in, now and then as a page opened anew; each keeps its
  count and store across the daemon's restarts, as a page left open does,
  and must get a clean start there (the whole new store, nothing skipped);
- requests over the plain listener (HTTP/1.1), the TLS listener (HTTP/1.1
  and HTTP/2) and WebSocket upgrades, with the master token, each share
  token and none, each checked against the answer its credential earns;
  uploads of random bytes, each read back from disk and downloaded again;
- rebuilds in place (`ssh-agent` off) of one tab and of several at once, the
  tab in front and others, and of one tab that prints thousands of lines
  per shell and is never in front; a cut of the internet and its lifting
  where this host can run bwrap with its own network;
- a graceful restart, a share-token reset and a kill -9 restart.

Before each stop the printers pause and every viewer must have the last line
of its tab; before the kill -9 the periodic saver must have written it.
After each restart the tabs are brought to the front and each screen must
end with that line, every earlier line there in order and once; two tabs
stay restored and unshown through the stretch after the graceful restart
(their saved text is checked instead) and are shown after the next one.

`run(secs)` returns a `Report`: the invariants (name, held, details) and the
figures. tests/e2e/test_soak.py runs it for about a minute; bench/soak.py
runs it for as long as it is told and prints the figures.
"""

import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
import zlib

from harness import Daemon, Home, owns_listener, rss_bytes, tls_context
from test_api_matrix import CUT_OFF, HTTP_ANSWERS, NO_STREAM_TOKEN, TOKEN_REFUSED, Refused
from test_api_tls import tls_socket
from test_http2_frames import H2
from test_persistence import file_key
from test_rewritten_downloads import etag_of
from test_ws_stream import WsClient, exchange, upgrade_head

# Generous deadlines: the soak must hold on a machine loaded far beyond its
# cores. Nothing below is a timing that is asserted.
DEADLINE = 90
REVOKE_DEADLINE = 60
# How a share viewer's session ended when the revocation reset it.
REVOKED_CUT = "reset after the revocation"
# A screen that has not changed for this long shows what it will show.
SETTLED = 15
# How far the daemon's RSS may grow above what it held when a stretch began
# (after each start): its growth, not its size, tells a leak, so that a build
# whose RSS starts high (a sanitizer's shadow memory) is judged alike.
RSS_GROWTH_BOUND = 400 * 1000 * 1000
TABS = 5
# The sizes of the files each tab's outbox holds for downloads.
OUTBOX_SIZES = (10, 50000, 700000)
LAG_RCVBUF = 4096
LAG_SEGMENT = 1400
# The heavy tab is rebuilt after this many lines of a shell: as many as its
# scrollback keeps.
CHURN_LINES = 10_000
# Lines a terminal keeps: its scrollback and a tall screen. What a tab saves
# (what it carries from earlier shells, then what its own terminal holds)
# keeps no more.
KEPT_LINES = 10_000 + 500
# Message types of the terminal stream (its first byte): output, status,
# compressed output and position from the daemon; the viewer's "bring to the
# front".
OUTPUT, STATUS, GZIP_OUTPUT, POSITION, ACTIVATE = 2, 3, 10, 13, b"\x07"
LINE = re.compile(rb"Q:(\d+):(\d+):(\d+):([0-9a-f]{8})")
# A revoked share token opening a stream: the answer to a token that opens
# nothing.
STREAM_REVOKED = Refused(401, "invalid or missing token", "upgrade")
# A warning or error record of the log: each says a fault.
FAULT_RECORD = re.compile(r"^\[\S+ (WARN|ERROR) ")

PRINTER = r"""
import os, sys, time, zlib
log, tab, gen, pause, heavy = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] == "heavy"
try:
    os.close(os.open(log + ".started", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
except FileExistsError:
    sys.exit(0)  # a second start command of the same generation
out = open(log, "ab", buffering=0)
n = 0
while True:
    if os.path.exists(pause):
        tmp = log + ".ack.tmp"
        with open(tmp, "w") as f:
            f.write(str(n))
        os.rename(tmp, log + ".ack")
        time.sleep(0.05)
        continue
    n += 1
    body = "Q:%s:%s:%d:" % (tab, gen, n)
    line = (body + "%08x" % zlib.crc32(body.encode()) + "\n").encode()
    os.write(1, line)
    out.write(line)
    # Mostly a steady trickle; now and then a burst that lagging viewers
    # take a while to drain. A heavy printer prints thousands of lines a
    # second, as a build or a test run in a tab does, but no faster on a fast
    # machine than on a slow one: a short run's stretch stays well inside
    # the tab's output store, whose oldest bytes a viewer from 0 never
    # learns it missed.
    if heavy:
        if n % 100 == 0:
            time.sleep(0.04)
    elif n % 600 < 450:
        time.sleep(0.02)
"""


def line_ok(m):
    body = b"Q:%s:%s:%s:" % (m.group(1), m.group(2), m.group(3))
    return int(m.group(4), 16) == zlib.crc32(body)


def numbered(data, tab):
    """The (generation, number) of every numbered line of `tab` in `data`;
    raises ValueError on a line that changed or belongs to another tab."""
    out = []
    for m in LINE.finditer(data):
        if not line_ok(m):
            raise ValueError(f"a changed line: {m.group(0)!r}")
        if int(m.group(1)) != tab:
            raise ValueError(f"a line of tab {int(m.group(1))} in tab {tab}'s stream")
        out.append((int(m.group(2)), int(m.group(3))))
    return out


def breaks(seq):
    """Where `seq` is not one run of numbered lines: each line follows the
    one before in its generation, or opens the next generation at 1 (every
    generation prints before the next one starts)."""
    bad = []
    for a, b in zip(seq, seq[1:]):
        if b not in ((a[0], a[1] + 1), (a[0] + 1, 1)):
            bad.append((a, b))
    return bad


def zombies_below(pid):
    """Descendants of `pid` that have ended and were never reaped."""
    parent, state = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        parent[int(entry)], state[int(entry)] = int(fields[1]), fields[0]
    below, todo = [], [pid]
    while todo:
        p = todo.pop()
        for child, ppid in parent.items():
            if ppid == p:
                below.append(child)
                todo.append(child)
    return [p for p in below if state.get(p) == "Z"]


def bwrap_refusal():
    """None when bwrap can give a program a network of its own here (the cut
    needs it), else why not."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        return "no bwrap here"
    try:
        probe = subprocess.run([bwrap, "--dev-bind", "/", "/", "--proc", "/proc", "--unshare-net",
                                "--die-with-parent", "--", "true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"bwrap: {e}"
    if probe.returncode != 0:
        return "bwrap cannot unshare the network here: " + probe.stderr.decode(errors="replace").strip()
    return None


class Invariant:
    """One named invariant: how often it was checked, and the first
    failures (each with its cause)."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.checks = 0
        self.lock = threading.Lock()  # workers check at once

    def check(self, ok, detail):
        with self.lock:
            self.checks += 1
            if not ok and len(self.failures) < 20:
                self.failures.append(detail)
        return ok

    @property
    def held(self):
        return not self.failures


INVARIANTS = (
    ("daemon lives", "the daemon runs and holds both listeners until it is told to stop, and a graceful stop exits 0"),
    ("answers", "every request gets the answer its credential earns"),
    ("viewer bytes", "every viewer gets every byte of its tab once and in order, reconnects included"),
    ("uploads", "uploads are stored byte for byte and download the same"),
    ("revoked", "revoked share tokens are refused and their sessions closed"),
    ("saved while running", "what a tab printed reaches its saved output file while the daemon runs"),
    ("screens after restart", "what each tab printed before a stop is on its screen after the restart"),
    ("bounded carry", "what a tab saves holds no more lines than its terminal keeps, however often it was rebuilt"),
    ("rss", f"the daemon's RSS grows less than {RSS_GROWTH_BOUND // 1000000} MB over each stretch"),
    ("no zombie", "no process below the daemon stays unreaped"),
    ("quiet log", "no warning or error in the log says a fault"),
)


class Report:
    def __init__(self):
        self.invariants = {name: Invariant(name) for name, _ in INVARIANTS}
        self.figures = {}
        self.skipped = []

    def __getitem__(self, name):
        return self.invariants[name]

    def table(self):
        rows = []
        for name, what in INVARIANTS:
            inv = self.invariants[name]
            rows.append(f"{'held  ' if inv.held else 'BROKEN'} {name:22s} {inv.checks:6d} checks  {what}")
            rows.extend(f"         - {f}" for f in inv.failures)
        return "\n".join(rows)


class SoakTab:
    def __init__(self, root, k):
        self.k = k
        self.id = str(uuid.uuid4())
        self.name = f"soak-{k}"
        self.work = os.path.join(root, f"tab{k}")
        os.makedirs(self.work)
        self.rw = "rw-" + uuid.uuid4().hex[:29]
        self.ro = "ro-" + uuid.uuid4().hex[:29]
        self.gen = 0
        # Per daemon start: the first generation that printed into that
        # start's store.
        self.first_gen = {}
        self.lock = threading.Lock()  # one rebuild of the tab at a time
        # Its outbox, written here, before any traffic, and never again: a
        # download that is not these bytes is the daemon's fault.
        self.outbox = {}
        os.makedirs(os.path.join(self.work, "outbox"))
        for i, size in enumerate(OUTBOX_SIZES):
            name, data = f"out{i}.bin", os.urandom(size)
            with open(os.path.join(self.work, "outbox", name), "wb") as f:
                f.write(data)
            self.outbox[name] = data


def download_fault(file, tag, body):
    """What is wrong with a download of `file` (its bytes) that came as
    `body` under the entity tag `tag`; None when nothing is."""
    if body == file and tag == etag_of(file):
        return None
    told = f"{len(body)} bytes of {len(file)} under the tag {tag}"
    if body == file:
        return f"the file's bytes under a tag not theirs ({told}, theirs is {etag_of(file)})"
    if tag == etag_of(body):
        return f"the bytes of its tag, not the file's, which nothing rewrote ({told})"
    if tag == etag_of(file):
        return f"other bytes than the file's, under the file's tag ({told})"
    return f"neither the file's bytes nor those of its tag ({told})"


def lag_socket():
    """A socket for a viewer that lags: a small receive buffer, so that the
    daemon's sends back up soon, and a segment size as on a real network:
    loopback's (64 KiB) is far above the window so small a buffer can ever
    offer, and a sender whose segment never fits that window sends only when
    its zero-window probe fires, backing off to minutes apart."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, LAG_RCVBUF)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, LAG_SEGMENT)
    return sock


class Viewer:
    """One viewer of one tab, on its own thread: it connects over `listener`
    with `credential`, counts the output bytes it takes as an offset in the
    store the stream names (position frames) and, when its session ends while
    the daemon runs, reconnects from that count and store.
    kind: "keep" reads as frames come, "lag" stops reading for seconds at a
    time behind a small receive buffer, "hop" closes after a few seconds and reconnects, now and
    then as a new page would: from 0, with a count of its own from then on
    (each such count is one chain, checked on its own; so is what follows a
    clean start).
    `carry`: the same viewer before a restart of the daemon, whose count,
    store and output it goes on with, as a page left open does."""

    def __init__(self, soak, tab, kind, listener, credential, carry=None):
        self.soak, self.tab, self.kind, self.listener, self.credential = soak, tab, kind, listener, credential
        self.count, self.store = 0, ""
        self.data = bytearray()
        self.restarted = False  # its next session is its first after a restart
        if carry is not None:
            self.count, self.store, self.data, self.restarted = carry.count, carry.store, carry.data, True
        self.chains = [self.data]
        # Per chain: the offset its first byte stands at, and the daemon start
        # it was taken from.
        self.chain_starts = [carry.chain_starts[-1] if carry is not None else (0, soak.starts)]
        self.sessions = 0
        self.ended = None  # why the viewer stopped, when it stopped on its own
        self.stop_flag = threading.Event()
        self.sock = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def slot(self):
        return (self.tab.k, self.kind, self.listener, self.credential)

    def new_chain(self, offset):
        self.data = bytearray()
        self.chains.append(self.data)
        self.chain_starts.append((offset, self.soak.starts))

    def on_position(self, p, first):
        """A position frame: where the next output byte stands. The first
        of a session after a restart must be a clean start; a reconnect in
        the same store goes on at its count."""
        inv = self.soak.report["viewer bytes"]
        if first and self.restarted:
            self.restarted = False
            inv.check(p["reset"] and p["store"] != self.store,
                      f"{self.label}: its count of the store before the restart was not started afresh: {p}")
        elif first and self.count and p["store"] == self.store and not p["reset"]:
            inv.check(p["offset"] == self.count, f"{self.label}: reconnected at {self.count}, given {p}")
        if p["reset"]:
            self.new_chain(p["offset"])
        elif not self.data:
            self.chain_starts[-1] = (p["offset"], self.soak.starts)
        self.count, self.store = p["offset"], p["store"]

    @property
    def label(self):
        return f"tab {self.tab.k} {self.kind} viewer ({self.listener}, {self.credential})"

    def token(self):
        return self.soak.token_for(self.tab, self.credential)

    def _connect(self):
        d = self.soak.d
        sock = lag_socket() if self.kind == "lag" else socket.socket()
        sock.settimeout(30)
        sock.connect(("127.0.0.1", d.tls_port if self.listener == "tls" else d.port))
        if self.listener == "tls":
            sock = tls_context(["http/1.1"]).wrap_socket(sock, server_hostname="localhost")
        status, hdrs, rest = exchange(sock, upgrade_head(
            f"/tabs/by-id/{self.tab.id}/ws?token={urllib.parse.quote(self.token())}&since={self.count}"
            f"&store={urllib.parse.quote(self.store)}"))
        if status != 101:
            sock.close()
            return None, status
        # Blocking from here on: a read that timed out inside a frame would
        # lose its place; stop() ends a wait by shutting the socket down.
        sock.settimeout(None)
        return WsClient(sock, rest), status

    def _run(self):
        while not self.stop_flag.is_set():
            try:
                ws, status = self._connect()
            except OSError:
                if self.stop_flag.wait(0.5):
                    return
                continue
            except Exception as e:  # an answer it cannot read: said, not lost with the thread
                self.soak.report["viewer bytes"].check(False, f"{self.label}: an upgrade answer it cannot read: {e!r}")
                self.ended = f"broke: {e!r}"
                return
            if ws is None:
                self.ended = f"upgrade answered {status}"
                return
            with self.lock:
                self.sock = ws.sock
            self.sessions += 1
            first = True
            hop_at = time.monotonic() + random.uniform(1.0, 4.0)
            stall_at = time.monotonic() + random.uniform(1.0, 3.0)
            try:
                while not self.stop_flag.is_set():
                    if self.kind == "hop" and time.monotonic() > hop_at:
                        break
                    if self.kind == "lag" and time.monotonic() > stall_at:
                        # Reads nothing for a while (far less than the
                        # daemon gives a stalled viewer), then drains.
                        if self.stop_flag.wait(random.uniform(1.0, 5.0)):
                            break
                        stall_at = time.monotonic() + random.uniform(1.0, 3.0)
                    op, payload = ws.recv()
                    if op == 8:
                        code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                        self.ended = (code, payload[2:].decode(errors="replace"))
                        return
                    if op != 2 or not payload:
                        continue
                    if payload[0] == POSITION:
                        self.on_position(json.loads(payload[1:]), first)
                        first = False
                        continue
                    if payload[0] == OUTPUT:
                        out = payload[1:]
                    elif payload[0] == GZIP_OUTPUT:
                        out = zlib.decompress(payload[1:], 31)
                    else:
                        continue
                    if first:
                        first = False
                        self.soak.report["viewer bytes"].check(
                            False, f"{self.label}: output before a position frame said where it stands")
                    self.data += out
                    self.count += len(out)
            except (OSError, EOFError, ssl.SSLError, zlib.error):
                if self.credential in ("rw", "ro") and self.soak.rotating_since is not None:
                    # Revoked while it had not taken what was sent to it:
                    # reset rather than closed, what waited for it dropped.
                    self.ended = REVOKED_CUT
                    return
                if not self.stop_flag.is_set() and not self.soak.stopping.is_set():
                    self.soak.report["viewer bytes"].check(False, f"{self.label}: its session ended by itself")
                    # It comes back from its count like a page after a blip.
            except Exception as e:  # a frame it cannot read: said, not swallowed with the thread
                self.soak.report["viewer bytes"].check(False, f"{self.label}: a frame it cannot read: {e!r}")
                self.ended = f"broke: {e!r}"
                return
            finally:
                with self.lock:
                    self.sock = None
                try:
                    ws.sock.close()
                except OSError:
                    pass
            if self.soak.stopping.is_set():
                return
            if self.kind == "hop" and random.random() < 0.3:
                self.count, self.store = 0, ""
                self.new_chain(0)

    def stop(self):
        self.stop_flag.set()
        with self.lock:
            if self.sock is not None:
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.thread.join(30)


class Soak:
    def __init__(self, secs, say=print, seed=None):
        self.secs = secs
        self.say = say
        self.rng = random.Random(seed)
        self.report = Report()
        self.home = Home()
        self.root = self.home.root
        self.logs = os.path.join(self.root, "printed")
        os.makedirs(self.logs)
        self.printer = os.path.join(self.root, "printer.py")
        with open(self.printer, "w") as f:
            f.write(PRINTER)
        self.tabs = [SoakTab(self.root, k) for k in range(TABS)]
        # The last tab prints heavily and is rebuilt whenever it printed a
        # few thousand lines, never in front: what it carries from shell to
        # shell must stay bounded.
        self.heavy = self.tabs[-1]
        self.home.write_saved_tabs({"tabs": [{"id": t.id, "name": t.name, "cwd": t.work, "share_token_rw": t.rw,
                                              "share_token_ro": t.ro} for t in self.tabs], "active": 0})
        self.d = None
        self.rotating_since = None  # monotonic instant the rotation was asked
        self.rotated_at = None  # and answered
        self.stopping = threading.Event()
        self.quit = threading.Event()
        self.viewers = []
        self.workers = []
        self.counts = {"requests": 0, "uploads": 0, "upload_bytes": 0, "downloads": 0, "rebuilds": 0,
                       "burst_rebuilds": 0, "cuts": 0, "viewer_sessions": 0, "viewer_bytes": 0}
        self.count_lock = threading.Lock()
        self.rss_peak = 0
        self.rss_trail = []
        self.rss_stretches = []  # the RSS samples of each stretch
        self.cut_refusal = bwrap_refusal()
        self.log_texts = []
        self.front = 0
        self.starts = 0  # daemon starts so far

    def bump(self, key, n=1):
        with self.count_lock:
            self.counts[key] += n

    # Credentials.

    def token_for(self, tab, credential):
        return {"master": self.d.token, "rw": tab.rw, "ro": tab.ro, "none": None}[credential]

    def share_revoked(self, started):
        """True when a request started at `started` must find the share
        tokens revoked."""
        return self.rotated_at is not None and started >= self.rotated_at

    # Printers.

    def log_path(self, tab, gen=None):
        return os.path.join(self.logs, f"tab{tab.k}-gen{tab.gen if gen is None else gen}")

    def type_into(self, tab, text):
        return self.d.request("POST", f"/tabs/by-id/{tab.id}/input", body=text, timeout=60)[0]

    def start_printer(self, tab):
        """Starts generation gen+1 of the tab's printer in its current shell:
        the start command is typed again until the printer runs (typed into
        a shell that is still being replaced, it is lost with it)."""
        tab.gen += 1
        log = self.log_path(tab)
        pace = "heavy" if tab is self.heavy else "trickle"
        cmd = f"{sys.executable} {self.printer} {log} {tab.k} {tab.gen} {self.pause_file} {pace}\n"
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            self.type_into(tab, cmd)
            step = time.monotonic() + 3
            while time.monotonic() < step:
                if os.path.exists(log) and os.path.getsize(log) > 0:
                    return
                time.sleep(0.05)
        raise RuntimeError(f"tab {tab.k}'s printer of generation {tab.gen} never started\n{self.d.log()[-3000:]}")

    @property
    def pause_file(self):
        return os.path.join(self.root, "pause")

    def last_printed(self, tab):
        """(generation, number) of the tab's last printed line, from its
        printer's own record."""
        for gen in range(tab.gen, 0, -1):
            try:
                with open(self.log_path(tab, gen), "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            seq = numbered(data, tab.k)
            if seq:
                return seq[-1]
        return None

    def pause_printers(self):
        for tab in self.tabs:
            try:
                os.unlink(self.log_path(tab) + ".ack")
            except FileNotFoundError:
                pass
        with open(self.pause_file, "w"):
            pass
        for tab in self.tabs:
            self.wait(lambda: os.path.exists(self.log_path(tab) + ".ack"), f"tab {tab.k}'s printer to pause")

    def resume_printers(self):
        os.unlink(self.pause_file)

    # Waiting.

    def wait(self, pred, what, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            v = pred()
            if v:
                return v
            time.sleep(0.1)
        raise TimeoutError(f"timed out waiting for {what}")

    # The daemon.

    def start_daemon(self):
        self.starts += 1
        for tab in self.tabs:
            tab.first_gen[self.starts] = tab.gen + 1
        self.d = Daemon(home=self.home).wait_ready(timeout=60)
        self.wait(lambda: owns_listener(self.d.proc.pid, self.d.tls_port), "the TLS listener")
        self.wait(lambda: self.listed() == [t.id for t in self.tabs], "every saved tab listed")
        self.front = 0
        self.stopping.clear()

    def listed(self):
        try:
            status, doc = self.d.json("GET", "/tabs", timeout=60)
        except OSError:
            return None
        return [t["id"] for t in doc["tabs"]] if status == 200 else None

    def end_log(self):
        self.d.log_file.flush()
        self.log_texts.append(self.d.log())

    # One stretch: everything at once for `secs`.

    def epoch(self, secs, rotate_after=None):
        for tab in self.tabs:
            self.start_printer(tab)
        begun = time.monotonic()
        self.quit.clear()
        # A viewer that was still following its tab at the last stop goes on
        # with its count, as a page left open across the restart does.
        carried = {v.slot: v for v in self.viewers if v.ended is None}
        self.viewers = []
        kinds = ("keep", "lag", "hop")
        for tab in self.tabs:
            slots = [(kind, ("plain", "tls")[(tab.k + i) % 2], ("master", "rw", "ro")[(tab.k + i) % 3])
                     for i, kind in enumerate(kinds)]
            # One more viewer per tab with the master token, which no
            # rotation ends.
            slots.append(("hop", ("tls", "plain")[tab.k % 2], "master"))
            for kind, listener, credential in slots:
                self.viewers.append(Viewer(self, tab, kind, listener, credential,
                                           carried.get((tab.k, kind, listener, credential))))
        self.workers = [threading.Thread(target=self.guard(fn), daemon=True)
                        for fn in (self.requests, self.requests, self.uploads, self.rebuilds, self.churn,
                                   self.watch)]
        for w in self.workers:
            w.start()
        if rotate_after is not None:
            self.sleep_until(begun + rotate_after)
            self.rotate()
        self.sleep_until(begun + secs)
        self.quit.set()
        for w in self.workers:
            w.join(DEADLINE + 30)

    def guard(self, fn):
        def body():
            try:
                fn()
            except Exception as e:  # a worker that broke is a finding, not a hang
                self.report["answers"].check(False, f"{fn.__name__} broke: {e!r}")
        return body

    def sleep_until(self, t):
        while time.monotonic() < t and not self.quit.is_set():
            time.sleep(0.1)

    # Before a stop: nothing moves, every viewer has caught up.

    def settle(self, before_kill=False):
        self.pause_printers()
        last = {tab.k: self.last_printed(tab) for tab in self.tabs}
        needles = {tab.k: self.line_text(tab, last[tab.k]) for tab in self.tabs}

        def caught_up():
            return all(v.ended is not None or needles[v.tab.k] in bytes(v.data[-4096:]) for v in self.viewers)
        try:
            self.wait(caught_up, "every viewer to catch up")
        except TimeoutError:
            pass  # the check below names each viewer behind
        self.stopping.set()
        for v in self.viewers:
            v.stop()
        self.check_viewers(last)
        if before_kill:
            def has_last(tab):
                return needles[tab.k] in self.saved_text(tab).encode()
            try:
                self.wait(lambda: all(has_last(tab) for tab in self.tabs), "the last lines in the saved files")
            except TimeoutError:
                pass
            for tab in self.tabs:
                self.report["saved while running"].check(
                    has_last(tab), f"tab {tab.k} ({'in front' if tab.k == self.front else 'not in front'}): its "
                                   f"saved output file never got its last line {needles[tab.k].decode()!r}")
        return last

    def saved_text(self, tab):
        """The screen text the tab's output file holds, "" without one."""
        path = os.path.join(self.home.state_dir, f"output_tab-{file_key(tab.name)}.json")
        try:
            with open(path, "rb") as f:
                return json.loads(f.read())
        except (OSError, ValueError):
            return ""

    def check_saved_bounded(self):
        for tab in self.tabs:
            lines = self.saved_text(tab).count("\n")
            self.report["bounded carry"].check(
                lines <= KEPT_LINES, f"tab {tab.k} saved {lines} lines, more than its terminal keeps")

    @staticmethod
    def line_text(tab, pos):
        body = f"Q:{tab.k}:{pos[0]}:{pos[1]}:"
        return (body + "%08x" % zlib.crc32(body.encode())).encode()

    def check_viewers(self, last):
        inv = self.report["viewer bytes"]
        for v in self.viewers:
            self.bump("viewer_sessions", v.sessions)
            for i, chain in enumerate(v.chains):
                self.bump("viewer_bytes", len(chain))
                label = f"{v.label}, count {i + 1} of {len(v.chains)}"
                try:
                    seq = numbered(bytes(chain), v.tab.k)
                except ValueError as e:
                    inv.check(False, f"{label}: {e}")
                    continue
                bad = breaks(seq)
                inv.check(not bad, f"{label}: lines out of order, repeated or missing: {bad[:3]}")
                # A chain from the first byte of its store holds every
                # generation that printed into that store from its line 1.
                offset, start = v.chain_starts[i]
                if offset == 0:
                    firsts = {}
                    for gen, n in seq:
                        firsts.setdefault(gen, n)
                    late = {g: n for g, n in firsts.items() if g >= v.tab.first_gen[start] and n != 1}
                    inv.check(not late, f"{label}: generations begun late (generation: first line): {late}")
            if v.ended is None:
                try:
                    seq = numbered(bytes(v.data), v.tab.k)
                except ValueError:
                    continue  # named above
                inv.check(bool(seq) and seq[-1] == last[v.tab.k],
                          f"{v.label}: ends at {seq[-1] if seq else None}, the tab's last line is {last[v.tab.k]}")

    # Stops and restarts.

    def stop_gracefully(self, what):
        """Lets the printing settle, then stops the daemon with SIGTERM; it
        must exit 0."""
        self.settle()
        self.end_log()
        self.d.signal(signal.SIGTERM)
        try:
            code = self.d.wait_exit(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            code = None
        self.report["daemon lives"].check(code == 0, f"{what} exited {code}")

    def graceful_restart(self):
        self.stop_gracefully("a graceful stop")
        self.d.stop()
        # The last tabs stay restored and never shown while they print on,
        # until the kill -9 and the restart after it.
        self.after_restart(behind=self.tabs[-2:])

    def kill_restart(self):
        self.settle(before_kill=True)
        self.end_log()
        os.kill(self.d.proc.pid, signal.SIGKILL)
        self.d.proc.wait()
        self.d.stop()
        self.after_restart()

    def after_restart(self, behind=()):
        """Brings every tab to the front and checks its screen, but the
        tabs `behind`: those stay restored and never shown, and their saved
        text is what is checked."""
        before = {tab.k: self.last_printed(tab) for tab in self.tabs}
        self.check_saved_bounded()
        saved = {tab.k: self.saved_text(tab).encode() for tab in behind}
        self.start_daemon()
        inv = self.report["screens after restart"]
        # The first tab comes to the front last and stays there.
        for tab in reversed(self.tabs):
            want = before[tab.k]
            got = saved[tab.k] if tab.k in saved else self.screen_after_front(tab, want)
            try:
                seq = numbered(got, tab.k)
            except ValueError as e:
                inv.check(False, f"tab {tab.k}: {e}")
                continue
            bad = breaks(seq)
            inv.check(bool(seq) and seq[-1] == want and not bad,
                      f"tab {tab.k}: the {'saved text' if tab.k in saved else 'screen'} after the restart ends at {seq[-1] if seq else None} "
                      f"(printed last: {want}), breaks {bad[:3]}")
        self.resume_printers()

    def screen_after_front(self, tab, want):
        """Brings the tab to the front (as a viewer does) and returns its
        screen text once it shows `want`, or the last text read."""
        sock = socket.create_connection(("127.0.0.1", self.d.port), timeout=30)
        text = b""
        try:
            status, _, rest = exchange(sock, upgrade_head(f"/tabs/by-id/{tab.id}/ws?token={self.d.token}&since=0"))
            if status != 101:
                self.report["answers"].check(False, f"the master viewer of tab {tab.k} got {status}")
                return text
            ws = WsClient(sock, rest)
            ws.send(ACTIVATE)
            self.front = tab.k

            def in_front():
                status, doc = self.d.json("GET", "/tabs", timeout=60)
                return status == 200 and doc["tabs"][tab.k]["active"]
            self.wait(in_front, f"tab {tab.k} in front")
            # Its restored text is painted when it comes to the front; what
            # the screen shows once it stops changing is what it shows.
            needle = self.line_text(tab, want)
            since = time.monotonic()
            deadline = since + DEADLINE
            while time.monotonic() < deadline:
                status, _, now = self.d.request("GET", f"/tabs/by-id/{tab.id}/output", timeout=60)
                if status == 200 and needle in now:
                    return now
                if now != text:
                    text, since = now, time.monotonic()
                elif time.monotonic() - since > SETTLED:
                    break
                time.sleep(0.2)
            return text
        finally:
            sock.close()

    # Workers.

    def watch(self):
        """The daemon lives, its RSS, its zombies."""
        pid = self.d.proc.pid
        zombie_since = {}
        stretch = []
        self.rss_stretches.append(stretch)
        while not self.quit.is_set():
            alive = self.d.proc.poll() is None
            self.report["daemon lives"].check(alive, f"the daemon ended with {self.d.proc.returncode}")
            if not alive:
                return
            holds = owns_listener(pid, self.d.port) and owns_listener(pid, self.d.tls_port)
            self.report["daemon lives"].check(holds, "the daemon no longer holds both listeners")
            rss = rss_bytes(pid)
            self.rss_peak = max(self.rss_peak, rss)
            self.rss_trail.append(rss)
            stretch.append(rss)
            self.report["rss"].check(rss - stretch[0] < RSS_GROWTH_BOUND,
                                     f"RSS {rss / 1e6:.1f} MB, up from {stretch[0] / 1e6:.1f} MB")
            now = time.monotonic()
            zs = set(zombies_below(pid))
            for z in zs:
                zombie_since.setdefault(z, now)
            zombie_since = {z: t for z, t in zombie_since.items() if z in zs}
            old = [z for z, t in zombie_since.items() if now - t > 30]
            self.report["no zombie"].check(not old, f"processes {old} below the daemon unreaped for 30 s")
            time.sleep(0.5)

    # Request cells: each listener, protocol, path and credential.

    CELLS = [(listener, protocol, path, credential)
             for listener in ("plain", "tls")
             for protocol in ("http/1.1", "h2", "websocket")
             for path in (("stream",) if protocol == "websocket" else ("tabs", "output", "upload", "download", "stream"))
             for credential in ("master", "rw", "ro", "none")]
    # Answers to (master, rw, ro, none) beside those of the API matrix: a
    # download from the outbox, a share surface; a stream that opens.
    DOWNLOAD = (200, 200, 200, TOKEN_REFUSED)
    STREAM = ("session", "session", "session", NO_STREAM_TOKEN)

    def want(self, listener, protocol, path, credential, revoked):
        if protocol == "h2" and listener == "plain":
            return CUT_OFF
        i = ("master", "rw", "ro", "none").index(credential)
        if protocol == "websocket":
            want = self.STREAM[i]
            return STREAM_REVOKED if revoked and credential in ("rw", "ro") else want
        if path == "stream":
            return HTTP_ANSWERS["stream"][i]  # no upgrade, whatever the credential
        want = self.DOWNLOAD[i] if path == "download" else HTTP_ANSWERS[path][i]
        return TOKEN_REFUSED if revoked and credential in ("rw", "ro") else want

    def requests(self):
        while not self.quit.is_set():
            self.request_cell(*self.rng.choice(self.CELLS))
            self.bump("requests")

    def request_cell(self, listener, protocol, path, credential):
        tab = self.rng.choice(self.tabs)
        started = time.monotonic()
        token = self.token_for(tab, credential)
        headers = [("authorization", f"Bearer {token}")] if token else []
        base = f"/tabs/by-id/{tab.id}"
        body = name = None
        if path == "tabs":
            method, target = "GET", "/tabs"
        elif path == "output":
            method, target = "GET", f"{base}/output"
        elif path == "upload":
            name = f"cell-{uuid.uuid4().hex}.bin"
            body = os.urandom(self.rng.choice((1, 1000, 70000, 300000)))
            method, target = "POST", f"{base}/files?name={name}"
        elif path == "download":
            name = self.rng.choice(sorted(tab.outbox))
            method, target = "GET", f"{base}/files?path=outbox/{name}"
        else:
            method, target = "GET", f"{base}/ws?" + (f"token={token}&since=0" if token else "since=0")
            headers = []
        label = f"{listener} {protocol} {method} {path} with {credential}"
        try:
            if protocol == "websocket":
                status, hdrs, data = self.stream_cell(listener, target)
            elif protocol == "h2" and listener == "plain":
                status, hdrs, data = CUT_OFF if self.h2c_cut_off(target, headers) else "answered", {}, b""
            elif protocol == "h2":
                status, hdrs, data = self.h2_request(method, target, headers, body)
            else:
                status, hdrs, data = self.d.request(method, target, body=body, headers=dict(headers), token=False,
                                                    tls=listener == "tls", timeout=60)
        except (OSError, AssertionError, ssl.SSLError, EOFError) as e:
            if self.cut_by_rotation(credential, started):
                return  # a long request or a session ends with its credential
            if not (self.quit.is_set() or self.stopping.is_set()):
                self.report["answers"].check(False, f"{label}: {e!r}")
            return
        finished = time.monotonic()
        share = credential in ("rw", "ro")
        # A share request in flight while the tokens were revoked may get
        # either answer.
        wants = [self.want(listener, protocol, path, credential, self.share_revoked(started))]
        if share and self.rotating_since is not None and finished >= self.rotating_since \
                and not self.share_revoked(started):
            wants.append(self.want(listener, protocol, path, credential, True))
        ok = any(self.answer_is(w, status, data) for w in wants)
        self.report["answers"].check(ok, f"{label}: {status} {data[:120]!r}, want {' or '.join(map(str, wants))}")
        if share and self.share_revoked(started) and wants[0] in (TOKEN_REFUSED, STREAM_REVOKED):
            self.report["revoked"].check(ok, f"{label} after the rotation: {status} {data[:120]!r}")
        if not ok or not isinstance(status, int) or status >= 300:
            return
        if path == "upload":
            self.check_upload(tab, name, body, data, label)
        elif path == "download":
            fault = download_fault(tab.outbox[name], hdrs.get("etag"), data)
            self.report["uploads"].check(fault is None, f"{label} of outbox/{name}: {fault}")
            self.bump("downloads")
        elif path == "tabs":
            self.report["answers"].check([t["id"] for t in json.loads(data)["tabs"]] == [t.id for t in self.tabs],
                                         f"{label}: another tab list")

    def cut_by_rotation(self, credential, started):
        """Whether a request of `credential` begun at `started` was still
        under way when the share tokens were revoked: its upload or session
        may then be cut (a reset, or a session closed as revoked) instead of
        answered."""
        return credential in ("rw", "ro") and self.rotating_since is not None and not self.share_revoked(started)

    @staticmethod
    def answer_is(want, status, data):
        if isinstance(want, Refused):
            return status == want.status and want.text.encode() in data
        if want == "session":
            return status == 101
        return status == want

    def stream_cell(self, listener, target):
        """Opens the stream: (101, {}, the first frame) for a session,
        else the refusal."""
        if listener == "tls":
            sock = tls_socket(self.d.tls_port, ["http/1.1"])
        else:
            sock = socket.create_connection(("127.0.0.1", self.d.port), timeout=10)
        sock.settimeout(60)
        with sock:
            status, hdrs, rest = exchange(sock, upgrade_head(target))
            if status != 101:
                while len(rest) < int(hdrs.get("content-length", "0")):
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
                return status, hdrs, rest
            op, frame = WsClient(sock, rest).recv()
            if (op, frame[:1]) != (2, bytes([STATUS])):
                raise AssertionError(f"the first frame is {op} {frame[:20]!r}, not the status")
            return status, hdrs, frame

    def check_upload(self, tab, name, body, data, label):
        inv = self.report["uploads"]
        doc = json.loads(data)
        inv.check((doc.get("relpath"), doc.get("bytes")) == (f"inbox/{name}", len(body)), f"{label}: answered {doc}")
        try:
            with open(os.path.join(tab.work, "inbox", name), "rb") as f:
                stored = f.read()
        except OSError as e:
            stored = repr(e).encode()
        inv.check(stored == body, f"{label}: the stored file differs from the upload ({len(stored)} of {len(body)})")
        status, _, back = self.d.request("GET", f"/tabs/by-id/{tab.id}/files?path=inbox/{name}", timeout=60)
        inv.check(status == 200 and back == body, f"{label}: downloading it back gave {status}, "
                                                  f"{len(back)} bytes of {len(body)}")
        # Checked: it goes, so that a long run does not fill the disk.
        try:
            os.unlink(os.path.join(tab.work, "inbox", name))
        except OSError:
            pass
        self.bump("uploads")
        self.bump("upload_bytes", len(body))

    def h2_request(self, method, target, headers, body):
        c = H2(self.d.tls_port)
        c.sock.settimeout(60)
        try:
            c.headers(1, method, target, None, end_stream=body is None, extra=headers)
            first = c.send_body(1, body) if body is not None else None
            return c.response(1, first)
        finally:
            c.close()

    def h2c_cut_off(self, target, headers):
        try:
            c = H2(self.d.port, tls=False)
        except OSError:
            return True
        try:
            try:
                c.headers(1, "GET", target, None, extra=headers)
            except OSError:
                pass
            return c.read_frame() is None and c.buf == b""
        finally:
            c.close()

    def uploads(self):
        """Larger uploads over each listener and protocol, one after the
        other, beside the request cells."""
        while not self.quit.is_set():
            listener, protocol = self.rng.choice((("plain", "http/1.1"), ("tls", "http/1.1"), ("tls", "h2")))
            tab = self.rng.choice(self.tabs)
            credential = "master" if self.rotating_since is not None else self.rng.choice(("master", "rw"))
            name = f"big-{uuid.uuid4().hex}.bin"
            body = os.urandom(self.rng.choice((1_000_000, 3_000_000)))
            token = self.token_for(tab, credential)
            target = f"/tabs/by-id/{tab.id}/files?name={name}"
            label = f"{listener} {protocol} upload of {len(body)} bytes with {credential}"
            started = time.monotonic()
            try:
                if protocol == "h2":
                    status, _, data = self.h2_request("POST", target, [("authorization", f"Bearer {token}")], body)
                else:
                    status, _, data = self.d.request("POST", target, body=body, token=token,
                                                     tls=listener == "tls", timeout=120)
            except (OSError, AssertionError, ssl.SSLError) as e:
                if self.cut_by_rotation(credential, started):
                    continue
                if not self.quit.is_set():
                    self.report["uploads"].check(False, f"{label}: {e!r}")
                continue
            if status == 401 and credential != "master" and self.rotating_since is not None:
                continue  # sent while the share tokens were revoked
            if self.report["uploads"].check(status == 201, f"{label}: {status} {data[:120]!r}"):
                self.check_upload(tab, name, body, data, label)
            self.quit.wait(self.rng.uniform(0.1, 0.5))

    def rebuilds(self):
        """Rebuilds in place: one tab or several at once, the tab in front
        and others; a cut and its lifting where this host allows."""
        n = 0
        light = [t for t in self.tabs if t is not self.heavy]
        while not self.quit.is_set():
            n += 1
            pick = n % 4
            if pick == 0:
                self.rebuild(self.rng.sample(light, 3), "ssh-agent")
                self.bump("burst_rebuilds")
            elif pick == 2 and self.cut_refusal is None:
                tab = self.rng.choice(light)
                self.rebuild([tab], "cut")
                self.rebuild([tab], "lift")
                self.bump("cuts")
            else:
                # Alternately the tab in front and one that is not.
                tab = self.tabs[self.front] if n % 2 else self.rng.choice(
                    [t for t in light if t.k != self.front])
                self.rebuild([tab], "ssh-agent")
            self.quit.wait(self.rng.uniform(0.5, 2.0))

    def churn(self):
        """The heavy tab, never in front, is rebuilt each time its shell
        printed a few thousand lines."""
        while not self.quit.is_set():
            try:
                printed = os.path.getsize(self.log_path(self.heavy))
            except FileNotFoundError:
                printed = 0
            # Each line is more than 20 bytes.
            if printed >= CHURN_LINES * 20:
                self.rebuild([self.heavy], "ssh-agent")
            else:
                self.quit.wait(0.1)

    def rebuild(self, group, how):
        for tab in group:
            tab.lock.acquire()
        try:
            body = {"ssh-agent": ("ssh-agent", {"enabled": False}), "cut": ("net", {"disabled": True}),
                    "lift": ("net", {"disabled": False})}[how]
            answers = {}

            def post(tab):
                answers[tab.k] = self.d.json("POST", f"/tabs/by-id/{tab.id}/{body[0]}", body[1], timeout=60)[0]
            threads = [threading.Thread(target=post, args=(t,)) for t in group]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for tab in group:
                self.report["answers"].check(answers.get(tab.k) == 200,
                                             f"rebuild ({how}) of tab {tab.k}: {answers.get(tab.k)}")
            for tab in group:
                self.start_printer(tab)
            self.bump("rebuilds", len(group))
        finally:
            for tab in group:
                tab.lock.release()

    def rotate(self):
        self.rotating_since = time.monotonic()
        status, doc = self.d.json("POST", "/tabs/rotate-tokens", timeout=60)
        self.rotated_at = time.monotonic()
        self.report["answers"].check((status, doc) == (200, {"revoked": len(self.tabs)}),
                                     f"rotate-tokens answered {status} {doc}")
        share = [v for v in self.viewers if v.credential in ("rw", "ro")]

        def all_closed():
            return all(v.ended is not None for v in share)
        try:
            self.wait(all_closed, "the share sessions to close", timeout=REVOKE_DEADLINE)
        except TimeoutError:
            pass
        for v in share:
            self.report["revoked"].check(
                v.ended in ((1008, "credential revoked"), REVOKED_CUT, "upgrade answered 401"),
                f"{v.label}: after the rotation its session {'ended with ' + repr(v.ended) if v.ended else 'is open'}")
            
    # The log.

    def check_log(self):
        inv = self.report["quiet log"]
        for text in self.log_texts:
            for line in text.splitlines():
                if FAULT_RECORD.match(line):
                    inv.check(False, line[:300])
            inv.check(True, "")

    # The whole run.

    def run(self):
        start = time.monotonic()
        try:
            self.phases(start)
        except (TimeoutError, RuntimeError, OSError) as e:
            self.report["daemon lives"].check(False, f"the soak could not go on: {e}")
        finally:
            self.quit.set()
            self.stopping.set()
            for v in self.viewers:
                v.stop()
            if self.d is not None:
                self.d.stop()
            self.report.figures = self.figures(time.monotonic() - start)
            self.home.cleanup()
        return self.report

    def phases(self, start):
        """Three stretches of a third of the time each, with a graceful
        restart, then the share-token reset half way through the second, a
        kill -9 restart and a last graceful stop between them."""
        third = self.secs / 3
        if self.cut_refusal:
            self.report.skipped.append(f"no cut and lifting: {self.cut_refusal}")
            self.say(f"soak: no cut and lifting here: {self.cut_refusal}")
        self.start_daemon()
        self.epoch(third)
        self.note(start, "a graceful restart")
        self.graceful_restart()
        self.note(start, "back; the share tokens are reset half way through")
        self.epoch(third, rotate_after=third / 2)
        self.note(start, "a kill -9 restart")
        self.kill_restart()
        self.note(start, "back")
        self.epoch(third)
        self.note(start, "the last stop")
        self.stop_gracefully("the last graceful stop")
        self.check_saved_bounded()
        self.check_log()

    def note(self, start, what):
        self.say(f"soak: {time.monotonic() - start:6.1f} s: {what}")

    def figures(self, took):
        lines = 0
        for name in os.listdir(self.logs):
            if not name.endswith((".ack", ".started", ".tmp")):
                with open(os.path.join(self.logs, name), "rb") as f:
                    lines += f.read().count(b"\n")
        return dict(self.counts, seconds=round(took, 1), lines_printed=lines,
                    rss_peak_mb=round(self.rss_peak / 1e6, 1),
                    rss_last_mb=round(self.rss_trail[-1] / 1e6, 1) if self.rss_trail else None,
                    rss_stretches_mb=" ".join(f"{s[0] / 1e6:.1f}..{max(s) / 1e6:.1f}..{s[-1] / 1e6:.1f}"
                                              for s in self.rss_stretches if s))


def run(secs, say=print, seed=None):
    return Soak(secs, say, seed).run()
