"""A tool that drives the viewer sends one frame a key. However many frames
carry them, in one write, every key reaches its tab, in order, and the
stream stays open: typed input is bounded by its bytes, not by the frames
that carried it."""

import base64
import os
import socket
import threading
import unittest

from harness import Daemon, HomeTest, wait_until
from test_ws_stream import WsClient, client_frame, raw_request, upgrade_head

# Generous: a sanitizer build on a loaded machine is many times slower than
# a plain one on an idle machine.
ARRIVAL_BOUND = 240
# The tty reads a line at a time; keys are typed in short lines.
LINE = 60


def typed_lines(keys):
    """`keys` letters and digits, a line feed after every LINE of them."""
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789"
    out = bytearray()
    for i in range(keys):
        out.append(alphabet[i % len(alphabet)])
        if i % LINE == LINE - 1:
            out += b"\n"
    return bytes(out) + b"\n"


class TypedFrames(HomeTest):
    def setUp(self):
        super().setUp()
        self.d = Daemon(home=self.home).wait_ready()
        self.daemons.append(self.d)
        wait_until(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), 20, "the first tab", self.d.log)

    def output(self):
        status, _, body = self.d.request("GET", "/tabs/0/output", timeout=30)
        return body if status == 200 else b""

    def cat_into(self, name):
        """Has the tab's shell copy what is typed into the file `name`; the
        file's reader."""
        target = os.path.join(self.home.home, name)
        # The shell runs cat into the file before the first key arrives; the
        # typed line holds the marker only as arithmetic.
        self.d.request("POST", "/tabs/0/input", body=f"echo ready-$((6*7)); cat > {target}\n")
        wait_until(lambda: b"ready-42" in self.output(), 60, "the shell", self.d.log)

        def typed():
            try:
                with open(target, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""
        return typed

    def type_one_frame_a_key(self, keys, name):
        typed = self.cat_into(name)

        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = raw_request(self.d.port, upgrade_head(f"/tabs/0/ws?token={self.d.token}", key))
        self.assertEqual(status, 101)
        sock.settimeout(None)
        viewer = WsClient(sock, rest)
        closes = []

        def read_frames():
            # Drains the echo so the daemon never waits on this viewer, and
            # notes a close.
            try:
                while True:
                    op, payload = viewer.recv()
                    if op == 8:
                        closes.append(payload)
                        return
            except (OSError, EOFError):
                return
        reader = threading.Thread(target=read_frames)
        reader.start()
        self.addCleanup(reader.join)
        # A close alone never wakes the reader's receive; a shutdown does.
        self.addCleanup(sock.close)
        self.addCleanup(sock.shutdown, socket.SHUT_RDWR)

        expected = typed_lines(keys)
        sock.sendall(b"".join(client_frame(b"\x01" + bytes([k])) for k in expected))

        wait_until(lambda: closes or len(typed()) >= len(expected), ARRIVAL_BOUND, "every key in the file",
                   self.d.log, interval=0.2)
        self.assertEqual(closes, [], "the stream was closed")
        self.assertEqual(typed(), expected)
        # Still open: one more line arrives.
        sock.sendall(b"".join(client_frame(b"\x01" + bytes([k])) for k in b"more\n"))
        wait_until(lambda: closes or typed().endswith(b"more\n"), ARRIVAL_BOUND, "the key after", self.d.log,
                   interval=0.2)
        self.assertEqual(closes, [], "the stream was closed")

    def test_five_thousand_keys_a_frame_each_all_arrive(self):
        self.type_one_frame_a_key(5_000, "typed-5000.txt")

    def test_a_hundred_thousand_keys_a_frame_each_all_arrive(self):
        self.type_one_frame_a_key(100_000, "typed-100000.txt")


if __name__ == "__main__":
    unittest.main()
