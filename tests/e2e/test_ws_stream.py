"""The terminal stream over a WebSocket: upgrade refusals, the 101 answer,
the first status frame, a refused client message and typed input echoed
back; sessions ended with the credential that opened them; a viewer that
follows its tab through a rebuild in place. The client below is a minimal
RFC 6455 client over a plain socket."""

import base64
import hashlib
import json
import os
import re
import socket
import struct
import time
import unittest
import zlib

from harness import DaemonTest, Home

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
STATUS_KEYS = [
    "name", "cols", "rows", "locked", "lock_reason", "schedule_tz", "schedule_rule", "schedule_next",
    "bg_color", "agent_state", "agent_label", "outbox_count", "inbox_count", "build_hash",
]


def exchange(sock, head):
    """Sends a request head on a connected socket (plain or TLS); returns
    (status, headers dict, what came after the reply head)."""
    sock.sendall(head.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head_bytes, _, rest = data.partition(b"\r\n\r\n")
    lines = head_bytes.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, rest


def raw_request(port, head, timeout=5):
    """Sends a request head to the plain listener; returns (status, headers
    dict, what came after the reply head, socket)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return (*exchange(s, head), s)


class WsClient:
    def __init__(self, sock, leftover=b""):
        self.sock = sock
        self.buf = leftover

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, payload, opcode=2):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def output_until(self, marker, timeout=15):
        """Reads frames until the output holds `marker`; returns the output
        and the frame types seen, in order."""
        seen, types = b"", []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and marker not in seen:
            op, payload = self.recv()
            if op != 2 or not payload:
                continue
            types.append(payload[0])
            if payload[0] == 2:
                seen += payload[1:]
            elif payload[0] == 10:
                seen += zlib.decompress(payload[1:], 31)
        return seen, types

    def close_frame(self, timeout=10):
        """Reads until the server's close frame; (code, reason) of it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            op, payload = self.recv()
            if op == 8:
                return struct.unpack(">H", payload[:2])[0], payload[2:].decode()
        return None

    def recv(self):
        """Returns (opcode, payload) of the next frame."""
        b0, b1 = self._read(2)
        assert b1 & 0x80 == 0, "server frames are never masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)


def client_frame(payload):
    """A masked binary client frame; the mask is all zeros, so the payload
    goes as it is."""
    n = len(payload)
    assert n < 126
    return bytes([0x82, 0x80 | n]) + b"\0\0\0\0" + payload


def upgrade_head(path, key="dGhlIHNhbXBsZSBub25jZQ==", extra=""):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{extra}\r\n")


class WsStreamTest(DaemonTest):
    def setUp(self):
        super().setUp()

        def has_tab():
            status, body = self.d.json("GET", "/tabs")
            return status == 200 and body.get("tabs")

        self.wait_for(has_tab, timeout=10, what="the first tab")

    def shell_pid(self, input_path, pid_file):
        """The pid the tab's shell writes to `pid_file` when asked, or None
        until the whole line is there."""
        self.d.request("POST", input_path, body=f"echo $$ > {pid_file}\n")
        time.sleep(0.1)
        if not os.path.exists(pid_file):
            return None
        with open(pid_file) as f:
            text = f.read()
        return text.strip() if text.endswith("\n") else None

    def connect(self, path=None):
        path = path or f"/tabs/0/ws?token={self.d.token}"
        key = base64.b64encode(os.urandom(16)).decode()
        status, headers, rest, s = raw_request(self.d.port, upgrade_head(path, key))
        self.assertEqual(status, 101)
        want = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.assertEqual(headers.get("sec-websocket-accept"), want)
        return WsClient(s, rest)

    def test_refusals(self):
        head = f"GET /tabs/0/ws?token={self.d.token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        status, headers, body, s = raw_request(self.d.port, head)
        s.close()
        self.assertEqual(status, 400)
        self.assertIn(b"expected websocket upgrade", body)
        self.assertEqual(headers.get("x-robots-tag"), "noindex, nofollow, noarchive")

        status, _, body, s = raw_request(self.d.port, upgrade_head(f"/tabs/0/ws?token={self.d.token}",
                                                                   extra="Origin: null\r\n"))
        s.close()
        self.assertEqual(status, 403)
        self.assertIn(b"origin mismatch", body)

        status, _, body, s = raw_request(self.d.port, upgrade_head("/tabs/0/ws?token=wrong"))
        s.close()
        self.assertEqual(status, 401)
        self.assertIn(b"invalid or missing token", body)

    def test_an_absolute_form_upgrade_reads_the_stream_rule(self):
        # The stream's rule: the query's token first, else the last
        # "Bearer " line, and nothing without a query. Ordinary requests
        # read the last bearer line first: these cases tell the two apart.
        # A target written as an absolute URI is judged as its origin form.
        tok = self.d.token
        cases = [
            (f"?token={tok}", "Authorization: Bearer wrong\r\n", 101),
            ("?token=wrong", f"Authorization: Bearer {tok}\r\n", 401),
            ("?view=1", f"Authorization: Bearer {tok}\r\n", 101),
            ("?view=1", f"Authorization: bearer {tok}\r\n", 401),
            ("", f"Authorization: Bearer {tok}\r\n", 401),
        ]
        for query, extra, want in cases:
            for prefix in ("", f"http://127.0.0.1:{self.d.port}"):
                with self.subTest(query=query, extra=extra.strip(), form="absolute" if prefix else "origin"):
                    status, _, _, s = raw_request(self.d.port, upgrade_head(f"{prefix}/tabs/0/ws{query}", extra=extra))
                    s.close()
                    self.assertEqual(status, want)

    def test_status_then_unknown_tag_closes(self):
        ws = self.connect()
        op, payload = ws.recv()
        self.assertEqual(op, 2)
        self.assertEqual(payload[0], 3)
        status = json.loads(payload[1:].decode())
        self.assertEqual(list(status.keys()), STATUS_KEYS)
        ws.send(b"\x02")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            op, payload = ws.recv()
            if op == 8:
                break
        self.assertEqual(op, 8)
        self.assertEqual(struct.unpack(">H", payload[:2])[0], 1002)
        self.assertEqual(payload[2:], b"unknown tag 0x02")
        ws.sock.close()

    def test_typed_input_echoes_in_output_frames(self):
        ws = self.connect()
        ws.sock.settimeout(10)
        ws.send(b"\x01echo qv-marker-$((6*7))\n")
        seen = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and b"qv-marker-42" not in seen:
            op, payload = ws.recv()
            if op != 2 or not payload:
                continue
            if payload[0] == 2:
                seen += payload[1:]
            elif payload[0] == 10:
                seen += zlib.decompress(payload[1:], 31)
        self.assertIn(b"qv-marker-42", seen)
        ws.sock.close()

    def test_ping_gets_pong(self):
        ws = self.connect()
        ws.send(b"hello", opcode=9)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            op, payload = ws.recv()
            if op == 10:
                break
        self.assertEqual((op, payload), (10, b"hello"))
        ws.sock.close()

    def test_viewer_follows_the_tab_through_a_rebuild(self):
        _, doc = self.d.json("GET", "/tabs")
        tid = doc["tabs"][0]["id"]
        ws = self.connect()
        ws.sock.settimeout(15)
        ws.send(b"\x01echo before-$((6*7))\n")
        out, _ = ws.output_until(b"before-42")
        self.assertIn(b"before-42", out)
        pid_file = os.path.join(self.d.home.root, "pid")

        def shell_pid():
            return self.shell_pid("/tabs/0/input", pid_file)

        first = self.wait_for(shell_pid, timeout=10, what="the shell's pid")
        # Giving the network back rebuilds the tab in place.
        status, _ = self.d.json("POST", f"/tabs/by-id/{tid}/net", {"disabled": False})
        self.assertEqual(status, 200)
        self.wait_for(lambda: shell_pid() not in (None, first), timeout=15, what="the rebuilt shell")
        # The same session, never reconnected, shows what the new shell
        # prints, and nothing it had already sent comes again.
        ws.send(b"\x01echo after-$((6*7))\n")
        out, _ = ws.output_until(b"after-42")
        self.assertIn(b"after-42", out)
        self.assertNotIn(b"before-42", out)
        ws.sock.close()

    def test_viewer_opened_after_a_rebuild_reconnects_from_its_count(self):
        """A page opened on a tab rebuilt while not in front counts the bytes
        it takes; reconnecting from that count gets exactly what it has not
        seen, as a new viewer of the tab shows."""
        status, _ = self.d.json("POST", "/tabs", {"cwd": self.d.home.root})
        self.assertEqual(status, 200)

        def second_tab():
            _, doc = self.d.json("GET", "/tabs")
            return doc["tabs"][1]["id"] if len(doc.get("tabs", [])) > 1 else None

        tid = self.wait_for(second_tab, timeout=10, what="a second tab")
        pid_file = os.path.join(self.d.home.root, "pid2")

        def type_in(text):
            self.assertEqual(self.d.request("POST", f"/tabs/by-id/{tid}/input", body=text)[0], 200)

        def shell_pid():
            return self.shell_pid(f"/tabs/by-id/{tid}/input", pid_file)

        def view(since, marker):
            ws = self.connect(f"/tabs/by-id/{tid}/ws?token={self.d.token}&since={since}")
            ws.sock.settimeout(15)
            out, _ = ws.output_until(marker)
            ws.sock.close()
            self.assertIn(marker, out)
            return out

        type_in("seq -f before-%g 1 300; echo b-$((6*7))\n")
        first = self.wait_for(shell_pid, timeout=10, what="the shell's pid")
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tid}/ssh-agent", {"enabled": False})[0], 200)
        self.wait_for(lambda: shell_pid() not in (None, first), timeout=15, what="the rebuilt shell")
        type_in("seq -f after-%g 1 20; echo a-$((6*7))\n")

        seen = view(0, b"a-42")
        type_in("echo more-$((6*7))\n")
        rest = view(len(seen), b"more-42")
        whole = view(0, b"more-42")
        self.assertNotIn(b"after-20", rest)
        self.assertEqual((seen + rest)[:whole.index(b"more-42")], whole[:whole.index(b"more-42")])

    def test_silent_viewer_gets_every_shell_across_respawns(self):
        """A viewer with a small receive buffer that reads nothing while the
        tab is rebuilt in place again and again gets, once it reads, every
        shell's numbered lines once and in order; a new viewer from 0 gets
        the same lines, the tab's whole store, in the same terms."""
        _, doc = self.d.json("GET", "/tabs")
        tid = doc["tabs"][0]["id"]
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.settimeout(30)
        s.connect(("127.0.0.1", self.d.port))
        s.sendall(upgrade_head(f"/tabs/0/ws?token={self.d.token}").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        self.assertIn(b" 101 ", head.split(b"\r\n")[0])
        silent = WsClient(s)
        pid_file = os.path.join(self.d.home.root, "pid")

        def shell_pid():
            return self.shell_pid("/tabs/0/input", pid_file)

        def respawn():
            before = self.wait_for(shell_pid, timeout=10, what="the shell's pid")
            status, _ = self.d.json("POST", f"/tabs/by-id/{tid}/ssh-agent", {"enabled": False})
            self.assertEqual(status, 200)
            self.wait_for(lambda: shell_pid() not in (None, before), timeout=15, what="the rebuilt shell")

        # The first shell prints most of a store (about 3.6 MB of lines that
        # gzip shrinks little), more than the connection takes in: the
        # session is stuck inside its first store while the next shells
        # print and the tab is rebuilt five times in all.
        raw_bytes = {1: 2_450_000, 2: 60_000, 3: 60_000}
        shells = len(raw_bytes)
        lines = {}
        for k in range(1, shells + 1):
            if k > 1:
                respawn()
            done = os.path.join(self.d.home.root, f"done{k}")
            self.d.request("POST", "/tabs/0/input",
                           body=f"head -c {raw_bytes[k]} /dev/urandom | base64 -w 100 "
                                f"| awk '{{print \"s{k}\", NR, $0}}' | tee {done}.lines; touch {done}\n")
            self.wait_for(lambda: os.path.exists(done), timeout=30, what=f"shell {k}'s lines")
            with open(f"{done}.lines", "rb") as f:
                lines[k] = f.read().splitlines()
        for _ in range(3):
            respawn()
        self.d.request("POST", "/tabs/0/input", body="echo all-$((6*7))-read\n")
        out, _ = silent.output_until(b"all-42-read", timeout=60)
        self.assertIn(b"all-42-read", out)
        # A line may follow the shell's terminal modes on the same row.
        got = [m.group(0) for m in re.finditer(rb"s\d+ \d+ [^\r\n]*", out)]
        want = [line for k in range(1, shells + 1) for line in lines[k]]
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "the lines came out of order or changed")
        s.close()

        fresh = self.connect(f"/tabs/0/ws?token={self.d.token}&since=0")
        fresh.sock.settimeout(15)
        fresh.send(b"\x01echo fresh-$((6*7))\n")
        again, _ = fresh.output_until(b"fresh-42", timeout=60)
        self.assertIn(b"fresh-42", again)
        self.assertEqual([m.group(0) for m in re.finditer(rb"s\d+ \d+ [^\r\n]*", again)], want)
        self.assertTrue(again.startswith(out[:out.index(b"all-42-read")]))
        fresh.sock.close()

    def test_bench_lag_prints_its_summary(self):
        status, body = self.d.json("GET", "/tabs")
        tab = body["tabs"][0]
        url = f"{self.d.url}/tabs/by-id/{tab['id']}/view?token={self.d.token}"
        code, out, err = self.d.cli("bench-lag", url, "--samples", "3", timeout=60)
        self.assertEqual(code, 0, err)
        self.assertIn(f"bench-lag: connecting ws://127.0.0.1:{self.d.port}/tabs/by-id/{tab['id']}/ws?token=", err)
        self.assertIn("&since=0", err)
        self.assertIn("keystroke\u2192echo round-trip \u00b7 3/3 samples\n", out)
        self.assertRegex(out, r"  min \d+\.\d  median \d+\.\d  p95 \d+\.\d  max \d+\.\d  mean \d+\.\d  \(ms\)\n")


class RevokedCredentials(DaemonTest):
    """Sessions opened with a share token or the master token end when that
    token is revoked, and what they type after it reaches nothing."""

    RW = "rw-" + "5" * 29
    RO = "ro-" + "6" * 29

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        saved = os.path.join(self.home.home, ".local", "quorvane", "tabs.json")
        os.makedirs(os.path.dirname(saved))
        self.tab_id = "3f0c2b9e-8d51-4c1a-9a7e-2b6f4d1e0c11"
        with open(saved, "w") as f:
            json.dump({"tabs": [{"id": self.tab_id, "name": "Terminal", "cwd": None,
                                 "share_token_rw": self.RW, "share_token_ro": self.RO}], "active": 0}, f)
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: self.d.request("GET", "/tabs")[0] == 200 and self.d.json("GET", "/tabs")[1]["tabs"],
                      timeout=10, what="the saved tab")

    def connect(self, token):
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, s = raw_request(self.d.port, upgrade_head(f"/tabs/by-id/{self.tab_id}/ws?token={token}", key))
        self.assertEqual(status, 101)
        ws = WsClient(s, rest)
        ws.sock.settimeout(15)
        return ws

    def typed_nothing_after(self, ws, name):
        """Types a command through the revoked session, then one through the
        API; once the second has run, the first must not have."""
        mark = os.path.join(self.home.root, name)
        done = os.path.join(self.home.root, name + ".done")
        try:
            ws.send(f"\x01touch {mark}\n".encode())
        except OSError:
            pass  # the connection is already gone: nothing typed either
        status, _, _ = self.d.request("POST", "/tabs/0/input", body=f"touch {done}\n")
        self.assertEqual(status, 200)
        self.wait_for(lambda: os.path.exists(done), timeout=10, what="the command typed through the API")
        self.assertFalse(os.path.exists(mark), "the revoked session typed into the tab")

    def test_share_session_ends_with_rotated_tokens(self):
        ws = self.connect(self.RW)
        ro = self.connect(self.RO)
        ws.send(b"\x01echo share-$((6*7))\n")
        self.assertIn(b"share-42", ws.output_until(b"share-42")[0])
        status, doc = self.d.json("POST", "/tabs/rotate-tokens")
        self.assertEqual((status, doc), (200, {"revoked": 1}))
        self.typed_nothing_after(ws, "after-rotate")
        self.assertEqual(ws.close_frame(), (1008, "credential revoked"))
        self.assertEqual(ro.close_frame(), (1008, "credential revoked"))
        ws.sock.close()
        ro.sock.close()

    def test_master_session_ends_with_a_new_master_token(self):
        ws = self.connect(self.d.token)
        share = self.connect(self.RW)
        ws.send(b"\x01echo master-$((6*7))\n")
        self.assertIn(b"master-42", ws.output_until(b"master-42")[0])
        status, doc = self.d.json("POST", "/master-token/reset")
        self.assertEqual(status, 200)
        self.d.token = doc["token"]
        self.typed_nothing_after(ws, "after-reset")
        self.assertEqual(ws.close_frame(), (1008, "credential revoked"))
        # A share session is not the master token's: it stays.
        share.send(b"\x01echo still-$((6*7))\n")
        self.assertIn(b"still-42", share.output_until(b"still-42")[0])
        ws.sock.close()
        share.sock.close()


if __name__ == "__main__":
    unittest.main()
