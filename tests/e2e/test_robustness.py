"""Hostile input from HTTP clients and from programs in tabs leaves the daemon
running and answering."""

import os
import socket
import ssl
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

    def raw_exchange(self, data, read_timeout=10):
        """Sends raw bytes on a new connection; returns all it gets until the close."""
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=read_timeout) as s:
            try:
                s.sendall(data)
            except OSError:
                pass
            reply = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            except OSError:
                pass
        return reply

    def test_huge_fields_without_a_token_leave_the_api_up(self):
        keeper = socket.create_connection(("127.0.0.1", self.d.port), timeout=10)
        try:
            for head in (b"GET /tabs HTTP/1.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
                         b"GET /tabs HTTP/1.1\r\n" + b"n" * 70000 + b": v\r\n\r\n"):
                self.assertTrue(self.raw_exchange(head).startswith(b"HTTP/1.1 431 "))
                self.assert_still_answering()
            # A connection kept open across them is still served.
            keeper.sendall(f"GET /tabs HTTP/1.1\r\nAuthorization: Bearer {self.d.token}\r\n\r\n".encode())
            self.assertTrue(keeper.recv(64).startswith(b"HTTP/1.1 200 "))
        finally:
            keeper.close()

    def test_unsupported_transfer_codings_are_refused(self):
        auth = f"Authorization: Bearer {self.d.token}\r\n"
        for coding in ("gzip", "xchunked", "chunked, identity"):
            smuggled = b"POST /tabs HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
            head = f"POST /tabs/0/input HTTP/1.1\r\n{auth}Transfer-Encoding: {coding}\r\n\r\n".encode()
            reply = self.raw_exchange(head + smuggled)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), (coding, reply[:40]))
            self.assertEqual(reply.count(b"HTTP/1.1 "), 1, coding)
        self.assertEqual(len(self.assert_still_answering()["tabs"]), 1)

    def test_large_upload_without_a_token_is_refused_before_its_body(self):
        head = b"POST /tabs/0/files HTTP/1.1\r\nContent-Length: 104857599\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=10) as s:
            s.sendall(head)  # and no body at all
            reply = s.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:40])
        self.assertIn(b'{"error":"invalid or missing token"}', reply)
        self.assert_still_answering()

    def test_bodies_without_a_valid_token_are_answered_before_they_are_read(self):
        # On either listener: the head is answered 401 while most of the
        # body has not been sent; the owner's body of the same size is read.
        size = 4_000_000
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        for name, port, wrap in (("plain", self.d.port, lambda s: s),
                                 ("tls", self.d.tls_port, lambda s: ctx.wrap_socket(s))):
            for token in ("", "Authorization: Bearer wrong\r\n"):
                with wrap(socket.create_connection(("127.0.0.1", port), timeout=10)) as s:
                    s.sendall(f"POST /tabs/0/input HTTP/1.1\r\n{token}Content-Length: {size}\r\n\r\n".encode()
                              + b"x" * 65536)
                    reply = s.recv(4096)
                self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), (name, token, reply[:40]))
                self.assertIn(b'{"error":"invalid or missing token"}', reply)
        status, _, _ = self.d.request("POST", "/nope", body=b"o" * size)
        self.assertEqual(status, 404)
        self.assert_still_answering()

    def test_input_waiting_for_a_tab_that_does_not_read_is_bounded(self):
        # A terminal in canonical mode drops the bytes of an overlong line
        # instead of holding them, so the tab's terminal is made to keep
        # every byte first, and the input comes once the sleep has started.
        line = b"stty -icanon; echo WAIT''ING; sleep 30\n"
        self.assertEqual(self.d.request("POST", "/tabs/0/input", body=line)[0], 200)

        def waiting():
            status, _, out = self.d.request("GET", "/tabs/0/output?lines=5")
            return status == 200 and b"WAITING" in out

        self.wait_for(waiting, timeout=15, what="the tab to stop reading")
        chunk = b"x" * (4 * 1024 * 1024)
        answers = [self.d.request("POST", "/tabs/0/input", body=chunk)[::2] for _ in range(3)]
        self.assertEqual(answers[0], (200, b'{"sent":4194304}'))
        self.assertEqual(answers[2], (503, b'{"error":"input queue full: the tab is not reading its input"}'))
        self.assert_still_answering()

    def test_deeply_nested_body(self):
        status, _, _ = self.d.request("POST", "/tabs/0/rename", body=b"[" * (1 << 20),
                                      headers={"Content-Type": "application/json"})
        self.assertLess(status, 500)
        self.assert_still_answering()

    def test_random_bytes_from_a_program(self):
        # Random bytes hold queries the terminal answers into the shell's
        # input, and modes that move the cursor anywhere: what the shell
        # shows afterwards is anyone's guess, so the end of the program is
        # seen through a file it leaves.
        marker = os.path.join(self.d.home.root, "random-done")
        cmd = f"head -c 16777216 /dev/urandom; touch '{marker}'\n".encode()
        self.assertEqual(self.d.request("POST", "/tabs/0/input", body=cmd)[0], 200)
        self.wait_for(lambda: os.path.exists(marker), timeout=60, interval=0.2, what="the program to finish")
        self.assertEqual(self.d.request("GET", "/tabs/0/output?lines=5")[0], 200)
        self.assert_still_answering()

if __name__ == "__main__":
    unittest.main()
