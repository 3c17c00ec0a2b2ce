"""The API as a client meets it on the plain listener: refusals and their
bodies, limits, read-only mode, an HTTP/2 preface, the relay's refusal of
the master token, keep-alive load, a locked tab, and `add` with a name."""

import http.client
import json
import os
import socket
import threading
import unittest
import uuid

from harness import Daemon, DaemonTest, Home

ROBOTS = "noindex, nofollow, noarchive"


class ApiFront(DaemonTest):
    def test_missing_token_answers_json_or_the_html_page(self):
        status, headers, body = self.d.request("GET", "/tabs", token=False)
        self.assertEqual((status, body), (401, b'{"error":"invalid or missing token"}'))
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(headers.get("x-robots-tag"), ROBOTS)

        status, headers, body = self.d.request("GET", "/tabs", token=False, headers={"Accept": "text/html"})
        self.assertEqual(status, 401)
        self.assertTrue(headers.get("content-type", "").startswith("text/html"))
        self.assertEqual(headers.get("x-robots-tag"), ROBOTS)
        self.assertIn("<title>401 Unauthorized \u2014 quorvane</title>", body.decode())

    def test_limits_and_fall_backs(self):
        status, _, body = self.d.request("POST", "/tabs/0/input", body=b"a" * (4 * 1024 * 1024 + 1))
        self.assertEqual((status, body), (413, b'{"error":"request body exceeds 4 MiB limit"}'))
        self.assertEqual(self.d.request("GET", "/nowhere")[::2], (404, b'{"error":"not found"}'))
        self.assertEqual(self.d.request("GET", "/tabs/5")[0], 405)

    def test_daemon_descriptors_are_close_on_exec(self):
        # An open connection, so an accepted socket is among them.
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=10) as s:
            s.sendall(f"GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.d.token}\r\n\r\n".encode())
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
            sockets = 0
            fd_dir = f"/proc/{self.d.proc.pid}/fd"
            for name in os.listdir(fd_dir):
                if int(name) <= 2:
                    continue
                try:
                    target = os.readlink(os.path.join(fd_dir, name))
                    with open(f"/proc/{self.d.proc.pid}/fdinfo/{name}") as f:
                        flags = next(line for line in f if line.startswith("flags:")).split()[1]
                except (FileNotFoundError, StopIteration):
                    continue  # closed meanwhile
                sockets += target.startswith("socket:")
                self.assertTrue(int(flags, 8) & 0o2000000, f"descriptor {name} ({target}) is inheritable")
            self.assertGreaterEqual(sockets, 2)

    def test_http2_preface_gets_no_bytes(self):
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=10) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes.fromhex("000000040000000000"))
            self.assertEqual(s.recv(100), b"")

    def test_relay_refuses_the_master_token(self):
        status, _, body = self.d.request("POST", "/relay/anthropic/v1/messages", body={})
        self.assertEqual(status, 401)
        self.assertEqual(body.decode(), "relay: unauthorized (local hop: presented the MASTER token \u2014 "
                                        "the relay takes `quorvane relay token` only)")

    def test_ten_thousand_keep_alive_requests_from_fifty_connections(self):
        failures = []
        done = [0]
        lock = threading.Lock()

        def worker():
            conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=10)
            for _ in range(200):
                try:
                    conn.request("GET", "/tabs", headers={"Authorization": f"Bearer {self.d.token}"})
                    resp = conn.getresponse()
                    resp.read()
                    with lock:
                        if resp.status == 200:
                            done[0] += 1
                        else:
                            failures.append(resp.status)
                except (OSError, http.client.HTTPException) as e:
                    with lock:
                        failures.append(repr(e))
                    conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=10)
            conn.close()

        threads = [threading.Thread(target=worker) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual((done[0], failures[:5]), (10000, []))

    def test_add_with_a_name(self):
        # Right after start-up, when the first tab list may still be cached.
        code, out, err = self.d.cli("add", "/tmp", "build")
        self.assertEqual((code, out, err), (0, "created tab 1\n", ""))
        self.wait_for(lambda: [t["name"] for t in self.d.json("GET", "/tabs")[1]["tabs"]] == ["Terminal", "build"],
                      timeout=10, what="the renamed tab")


class ReadOnlyFront(DaemonTest):
    daemon_args = ("--read-only",)

    def test_writes_are_refused_after_authentication(self):
        status, _, body = self.d.request("POST", "/nowhere", body={})
        self.assertEqual((status, body), (403, b'{"error":"quorvane is running in --read-only mode"}'))


class LockedTab(unittest.TestCase):
    def test_input_to_a_restored_locked_tab_is_refused(self):
        home = Home()
        try:
            saved = os.path.join(home.home, ".local", "quorvane")
            os.makedirs(saved)
            with open(os.path.join(saved, "tabs.json"), "w") as f:
                json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "Terminal", "locked": True}], "active": 0}, f)
            d = Daemon(home=home).wait_ready()
            try:
                self.assertEqual(d.request("POST", "/tabs/0/input", body="x")[::2],
                                 (403, b'{"error":"tab is locked"}'))
            finally:
                d.stop()
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
