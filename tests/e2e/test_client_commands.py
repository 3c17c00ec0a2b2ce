"""Client commands run as the real binary against a stand-in daemon.

The stand-in is a small HTTP server on a free loopback port that records
each request and answers from a tab list kept in memory; the client finds it
through api.token and api.url in a temporary state directory.
"""

import json
import os
import socket
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler

from harness import Home, LoopbackHttpServer, run_cli

SERVICE_TOKENS = (
    "/var/lib/quorvane/.local/state/quorvane/api.token",
    "/var/lib/quorvane/api.token",
)


class StandIn(LoopbackHttpServer):
    """Tabs in memory; POST /tabs appends one, rename and DELETE act on it."""

    def __init__(self, token="tok"):
        self.token = token
        self.tabs = [{"index": 0, "id": "11111111-2222-4333-8444-555555555555", "name": "Terminal 0",
                      "active": True}]
        self.requests = []
        self.lock = threading.Lock()
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, status, obj):
                body = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _handle(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                with stand_in.lock:
                    stand_in.requests.append((self.command, self.path, dict(self.headers), body))
                    if self.headers.get("Authorization") != f"Bearer {stand_in.token}":
                        return self._answer(401, {"error": "unauthorized"})
                    parts = self.path.strip("/").split("/")
                    if self.command == "GET" and self.path == "/tabs":
                        return self._answer(200, {"tabs": stand_in.tabs})
                    if self.command == "POST" and self.path == "/tabs":
                        idx = len(stand_in.tabs)
                        stand_in.tabs.append({"index": idx, "id": f"00000000-0000-4000-8000-00000000000{idx}",
                                              "name": f"Terminal {idx}", "cwd": json.loads(body)["cwd"]})
                        return self._answer(200, {"queued": "create"})
                    if self.command == "POST" and len(parts) == 3 and parts[2] == "rename":
                        stand_in.tabs[int(parts[1])]["name"] = json.loads(body)["name"]
                        return self._answer(200, {"ok": True})
                    if self.command == "POST" and len(parts) == 3 and parts[2] == "input":
                        return self._answer(202, {"queued": "input"})
                    if self.command == "DELETE" and len(parts) == 2:
                        del stand_in.tabs[int(parts[1])]
                        for i, t in enumerate(stand_in.tabs):
                            t["index"] = i
                        return self._answer(200, {"queued": "close"})
                    return self._answer(404, {"error": "not found"})

            do_GET = do_POST = do_DELETE = _handle

        super().__init__(Handler)


def write_discovery(home, url, token):
    os.makedirs(home.state_dir, exist_ok=True)
    with open(os.path.join(home.state_dir, "api.token"), "w") as f:
        f.write(token + "\n")
    with open(os.path.join(home.state_dir, "api.url"), "w") as f:
        f.write(url + "\n")


class NoDaemon(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_input_without_any_token_names_the_candidates(self):
        if any(os.path.exists(p) for p in SERVICE_TOKENS):
            self.skipTest("a service token exists on this host")
        code, out, err = run_cli(self.home, "input", "0", "x")
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertEqual(
            err,
            "input: no api.token found (tried env vars + "
            "/var/lib/quorvane/.local/state/quorvane/api.token, /var/lib/quorvane/api.token, "
            f"{self.home.state_dir}/api.token)\n")

    def test_input_to_a_daemon_that_never_answers_fails(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            write_discovery(self.home, f"http://127.0.0.1:{listener.getsockname()[1]}", "tok")
            # The client gives up by itself (its own time limit is checked
            # in the unit tests); the bound here only catches a hang.
            code, out, err = run_cli(self.home, "input", "0", "x", timeout=120)
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("input: GET /tabs: "), err)

    def test_input_usage_without_text(self):
        code, out, err = run_cli(self.home, "input", "0")
        self.assertEqual(code, 2)
        self.assertEqual(out, "")


class AgainstStandIn(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.daemon = StandIn()
        write_discovery(self.home, self.daemon.url, self.daemon.token)

    def tearDown(self):
        self.daemon.stop()
        self.home.cleanup()

    def test_input_sends_the_unescaped_bytes(self):
        code, out, err = run_cli(self.home, "input", "0", "ls\\n")
        self.assertEqual((code, out, err), (0, "sent 3 bytes to tab 0\n", ""))
        method, path, headers, body = self.daemon.requests[-1]
        self.assertEqual((method, path, body), ("POST", "/tabs/0/input", b"ls\n"))
        self.assertEqual(headers.get("Content-Type"), "application/octet-stream")
        self.assertNotIn("Accept", headers)
        self.assertNotIn("User-Agent", headers)

    def test_add_creates_and_names_the_tab(self):
        code, out, err = run_cli(self.home, "add", "/tmp", "build")
        self.assertEqual((code, out, err), (0, "created tab 1\n", ""))
        self.assertEqual(self.daemon.tabs[1]["name"], "build")
        self.assertEqual(self.daemon.tabs[1]["cwd"], "/tmp")

    def test_tabs_json_is_the_pretty_array(self):
        code, out, err = run_cli(self.home, "tabs", "--json")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, json.dumps(self.daemon.tabs, indent=2, sort_keys=True,
                                         ensure_ascii=False) + "\n")

    def test_tabs_table_and_close(self):
        code, out, err = run_cli(self.home, "tabs")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[1],
                         "* 0  11111111-2222-4333-8444-555555555555  open                    Terminal 0")
        code, out, err = run_cli(self.home, "close", "Terminal 0")
        self.assertEqual((code, out, err), (0, "closed tab 0\n", ""))
        code, out, err = run_cli(self.home, "tabs")
        self.assertEqual((code, out), (0, "no tabs\n"))

    def test_stats_block(self):
        code, out, err = run_cli(self.home, "stats", "0")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Tab 0  Terminal 0  (active)\n  Connections  0\n  Net          on\n")

    def test_a_stale_token_is_refused(self):
        write_discovery(self.home, self.daemon.url, "old")
        code, out, err = run_cli(self.home, "input", "0", "x")
        self.assertEqual((code, out, err), (1, "", "input: GET /tabs: http status: 401\n"))


if __name__ == "__main__":
    unittest.main()
