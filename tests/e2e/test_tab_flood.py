"""A flood of tab creations or closes the master token sends holds no other
tab: with 200 `POST /tabs` pipelined on one connection and a line typed
into the first tab behind them, the line's echo is shown while tabs of the
flood are still to come (the main loop went on between the spawns); with
200 closes pipelined the same way, the echo still comes and every tab of
the flood goes."""

import re
import socket
import threading
import unittest

from harness import HomeTest, Daemon, wait_until

FLOOD = 200
# Bounds, never measures: a sanitizer build on a loaded machine.
ECHO_BOUND = 60
FLOOD_BOUND = 600


class TabFlood(HomeTest):
    def setUp(self):
        super().setUp()
        self.d = Daemon(home=self.home)
        self.daemons.append(self.d)
        self.d.wait_ready()
        wait_until(lambda: len(self.tabs()) == 1, 30, "the first tab", self.d.log)
        self.first = self.tabs()[0]["id"]

    def tabs(self):
        return self.d.json("GET", "/tabs", timeout=60)[1]["tabs"]

    def output(self):
        status, _, body = self.d.request("GET", f"/tabs/by-id/{self.first}/output", timeout=60)
        return body if status == 200 else b""

    def pipelined(self, requests):
        """Sends the (method, path, body) requests in one write on one
        connection and reads their answers on a thread."""
        wire = b"".join(f"{m} {p} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.d.token}\r\n"
                        f"Content-Length: {len(b)}\r\n\r\n".encode() + b for m, p, b in requests)
        sock = socket.create_connection((self.d.host, self.d.port))
        self.addCleanup(sock.close)
        sock.sendall(wire)
        answers = []

        def read():
            got = b""
            sock.settimeout(FLOOD_BOUND)
            try:
                while got.count(b"HTTP/1.1 ") < len(requests):
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except OSError:
                pass
            answers.append(got)
        reader = threading.Thread(target=read)
        reader.start()
        self.addCleanup(reader.join)
        return reader, answers

    def echo_line(self, n):
        return ("POST", f"/tabs/by-id/{self.first}/input", f"echo flood-$((5000+{n}))\n".encode())

    def test_creations_and_closes_hold_no_other_tab(self):
        reader, answers = self.pipelined([("POST", "/tabs", b"{}")] * FLOOD + [self.echo_line(1)])
        # The tab list the echo is first shown with: a step that spawned the
        # whole flood before the loop went on shows it with every new tab.
        listed = wait_until(lambda: b"flood-5001" in self.output() and len(self.tabs()) or None, ECHO_BOUND,
                            "the first tab's echo during the creations", self.d.log)
        self.assertLess(listed, FLOOD + 1, "the echo waited for the whole flood of creations")
        wait_until(lambda: len(self.tabs()) == FLOOD + 1, FLOOD_BOUND, "every tab of the flood", self.d.log,
                   interval=0.5)
        reader.join()
        # Each answer names its tab's id, and the tabs are listed in the
        # order asked.
        answered = [m.decode() for m in re.findall(rb'\{"queued":"new","id":"([0-9a-f-]{36})"\}', answers[0])]
        self.assertEqual(len(answered), FLOOD)

        ids = [t["id"] for t in self.tabs() if t["id"] != self.first]
        self.assertEqual(ids, answered)

        reader, answers = self.pipelined([("DELETE", f"/tabs/by-id/{i}", b"") for i in ids] + [self.echo_line(2)])
        wait_until(lambda: b"flood-5002" in self.output(), ECHO_BOUND, "the first tab's echo during the closes",
                   self.d.log)
        wait_until(lambda: [t["id"] for t in self.tabs()] == [self.first], FLOOD_BOUND, "every tab of the flood gone",
                   self.d.log, interval=0.5)
        reader.join()
        self.assertEqual(answers[0].count(b'{"queued":"closed"}'), FLOOD)


if __name__ == "__main__":
    unittest.main()
