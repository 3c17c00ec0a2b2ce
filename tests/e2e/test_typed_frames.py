"""A tool that drives the viewer sends one frame a key. However many frames
carry them, in one write, every key reaches its tab, in order, and the
stream stays open: typed input is bounded by its bytes, not by the frames
that carried it; so are keys typed while their tab is being rebuilt."""

import base64
import os
import socket
import threading
import unittest

import test_waiting_changes as waiting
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


class OneFrameAKey:
    """A viewer of one tab that sends one frame a key, and the file its
    tab's shell copies what is typed into (the test case has self.d)."""

    def typed_file(self, name):
        """The path of the file `name` in the home, and its reader."""
        target = os.path.join(self.d.home.home, name)

        def typed():
            try:
                with open(target, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""
        return target, typed

    def viewer(self, index):
        """A stream of tab `index`, read until its close; the socket and the
        closes noted."""
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = raw_request(self.d.port, upgrade_head(f"/tabs/{index}/ws?token={self.d.token}", key))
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
        return sock, closes

    @staticmethod
    def send_one_frame_a_key(sock, keys):
        sock.sendall(b"".join(client_frame(b"\x01" + bytes([k])) for k in keys))

    def assert_every_key_arrives(self, sock, closes, typed, expected):
        """Every key of `expected` reaches the file, in order, and the stream
        stays open for one more line."""
        wait_until(lambda: closes or len(typed()) >= len(expected), ARRIVAL_BOUND, "every key in the file",
                   self.d.log, interval=0.2)
        self.assertEqual(closes, [], "the stream was closed")
        self.assertEqual(typed(), expected)
        self.send_one_frame_a_key(sock, b"more\n")
        wait_until(lambda: closes or typed().endswith(b"more\n"), ARRIVAL_BOUND, "the key after", self.d.log,
                   interval=0.2)
        self.assertEqual(closes, [], "the stream was closed")


class TypedFrames(OneFrameAKey, HomeTest):
    def setUp(self):
        super().setUp()
        self.d = Daemon(home=self.home).wait_ready()
        self.daemons.append(self.d)
        wait_until(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), 20, "the first tab", self.d.log)

    def output(self):
        status, _, body = self.d.request("GET", "/tabs/0/output", timeout=30)
        return body if status == 200 else b""

    def type_one_frame_a_key(self, keys, name):
        target, typed = self.typed_file(name)
        # The shell runs cat into the file before the first key arrives; the
        # typed line holds the marker only as arithmetic.
        self.d.request("POST", "/tabs/0/input", body=f"echo ready-$((6*7)); cat > {target}\n")
        wait_until(lambda: b"ready-42" in self.output(), 60, "the shell", self.d.log)
        sock, closes = self.viewer(0)
        expected = typed_lines(keys)
        self.send_one_frame_a_key(sock, expected)
        self.assert_every_key_arrives(sock, closes, typed, expected)

    def test_five_thousand_keys_a_frame_each_all_arrive(self):
        self.type_one_frame_a_key(5_000, "typed-5000.txt")

    def test_a_hundred_thousand_keys_a_frame_each_all_arrive(self):
        self.type_one_frame_a_key(100_000, "typed-100000.txt")


@unittest.skipIf(waiting.REASON, waiting.REASON or "")
class TypedFramesDuringARebuild(OneFrameAKey, waiting.UnendableTab):
    """Keys typed while their tab is being rebuilt wait for the rebuild,
    all of them: each cut of a tab running a program the daemon cannot end
    takes seconds before it is refused."""

    def cut(self, tid, answers):
        answers.append(self.d.request("POST", f"/tabs/by-id/{tid}/net", body={"disabled": True},
                                      timeout=waiting.ANSWER_BOUND)[0])

    def test_five_thousand_keys_a_frame_each_typed_during_a_rebuild_all_arrive(self):
        tid = self.second_tab_running_an_unendable_program()
        target, typed = self.typed_file("typed-in-rebuild.txt")
        sock, closes = self.viewer(1)
        answers = []
        cuts = [threading.Thread(target=self.cut, args=(tid, answers)) for _ in range(2)]
        for t in cuts:
            t.start()
        # Once one cut is refused the other one is being made: the keys,
        # the command that copies them first, wait behind it.
        self.wait_for(lambda: answers, timeout=waiting.ANSWER_BOUND, what="the first cut's answer")
        expected = typed_lines(5_000)
        self.send_one_frame_a_key(sock, f"cat > {target}\n".encode() + expected)
        for t in cuts:
            t.join()
        self.assertEqual(answers, [waiting.REFUSED[0]] * 2)
        self.assert_every_key_arrives(sock, closes, typed, expected)

    def test_lines_typed_between_rebuilds_waiting_in_a_row_reach_the_shell_after_them(self):
        """Lines typed after a rebuild was asked are never lost, also when
        another rebuild is asked behind them while the first still waits:
        the shell the first rebuild starts would be ended by the next one at
        once, so they go on to the shell after it, in order."""
        tid = self.second_tab_running_an_unendable_program()
        target, typed = self.typed_file("typed-between-rebuilds.txt")
        sock, closes = self.viewer(1)
        answers = []
        cuts = [threading.Thread(target=self.cut, args=(tid, answers)) for _ in range(2)]
        for t in cuts:
            t.start()
        # Once one cut is refused the other one is being made (for seconds):
        # a line, another rebuild and a line after it all wait behind it.
        self.wait_for(lambda: answers, timeout=waiting.ANSWER_BOUND, what="the first cut's answer")
        self.send_one_frame_a_key(sock, f"cat > {target}\nline-1\n".encode())
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tid}/ssh-agent", {"enabled": False},
                                     timeout=waiting.ANSWER_BOUND)[0], 200)
        self.send_one_frame_a_key(sock, b"line-2\n")
        for t in cuts:
            t.join()
        self.assertEqual(answers, [waiting.REFUSED[0]] * 2)
        self.assert_every_key_arrives(sock, closes, typed, b"line-1\nline-2\n")


if __name__ == "__main__":
    unittest.main()
