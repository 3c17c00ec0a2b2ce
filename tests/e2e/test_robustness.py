"""Hostile input from HTTP clients and from programs in tabs leaves the daemon
running and answering."""

import socket
import unittest

from harness import DaemonTest


class Robustness(DaemonTest):
    def assert_still_answering(self):
        status, doc = self.d.json("GET", "/tabs")
        self.assertEqual(status, 200)
        self.assertIsNone(self.d.proc.poll())
        return doc

    def test_ten_thousand_headers_are_refused(self):
        head = f"GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.d.token}\r\n"
        head += "".join(f"X-H{i}: v\r\n" for i in range(10000)) + "\r\n"
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=10) as s:
            try:
                s.sendall(head.encode())
            except OSError:
                pass  # the server may refuse and close before it has read everything
            # The refusal was sent before the close: it is still there to read.
            reply = s.recv(64)
        self.assertTrue(reply.startswith(b"HTTP/1.1 431"), reply)
        self.assert_still_answering()

    def test_deeply_nested_body(self):
        status, _, _ = self.d.request("POST", "/tabs/0/rename", body=b"[" * (1 << 20),
                                      headers={"Content-Type": "application/json"})
        self.assertLess(status, 500)
        self.assert_still_answering()

    def test_random_bytes_from_a_program(self):
        cmd = b"head -c 16777216 /dev/urandom; echo DONE-$((6*7))\n"
        self.assertEqual(self.d.request("POST", "/tabs/0/input", body=cmd)[0], 200)

        def done():
            status, _, out = self.d.request("GET", "/tabs/0/output?lines=5")
            return status == 200 and b"DONE-42" in out

        self.wait_for(done, timeout=60, interval=0.2, what="the program to finish")
        self.assert_still_answering()


if __name__ == "__main__":
    unittest.main()
