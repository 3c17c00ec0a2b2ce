"""A stand-in for the egress proxy at the end of a relay chain: a loopback
HTTP/1.1 server. Any method under "/relay/anthropic/" needs
"Authorization: Bearer <key>" (else 401 text/plain), is recorded and answered
from the test's script; GET /me/usage answers for x-api-key == key, or from
`usage_script` when set. Every request, whatever its path, is also recorded
in `all_seen`."""

import http.server
import json
import select
import socket
import threading
import time


class Standin:
    def __init__(self, key, email="ops@example.test"):
        self.key = key
        self.email = email
        self.seen = []  # (method, raw target, headers list, body bytes)
        self.all_seen = []  # (method, raw target, headers list) of every request
        self.lock = threading.Lock()
        # The reply: status, content type (None: no header), body, and
        # optionally a number of chunks sent with a pause between them.
        # "truncate": the head promises that many bytes, the body holds
        # fewer, then the connection closes. "hold": seconds of silence
        # before the reply; a peer that leaves meanwhile sets `released`.
        self.script = {"status": 200, "content_type": "application/json", "body": b"{}", "chunks": 0, "pause": 0.0,
                       "truncate": None, "hold": 0.0}
        # /me/usage answered as (status, body) instead of the key check.
        self.usage_script = None
        self.sent_last_at = None
        self.released = threading.Event()
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with standin.lock:
                    standin.all_seen.append((self.command, self.path, list(self.headers.items())))
                if self.path == "/me/usage" and self.command == "GET":
                    if standin.usage_script:
                        self._send(standin.usage_script[0], "text/plain", standin.usage_script[1])
                    elif self.headers.get("x-api-key") == standin.key:
                        self._send(200, "application/json", json.dumps({"account": {"email": standin.email}}).encode())
                    else:
                        self._send(401, "text/plain", b"unauthorized")
                    return
                if not self.path.startswith("/relay/anthropic/"):
                    self._send(404, "text/plain", b"not found")
                    return
                if self.headers.get("Authorization") != f"Bearer {standin.key}":
                    self._send(401, "text/plain", b"bad key")
                    return
                with standin.lock:
                    standin.seen.append((self.command, self.path, list(self.headers.items()), body))
                    s = dict(standin.script)
                if s["hold"]:
                    ready, _, _ = select.select([self.connection], [], [], s["hold"])
                    if ready:
                        try:
                            left = self.connection.recv(1, socket.MSG_PEEK) == b""
                        except OSError:
                            left = True
                        if left:
                            standin.released.set()
                            self.close_connection = True
                            return
                if s["truncate"] is not None:
                    self.send_response(s["status"])
                    self.send_header("Content-Type", s["content_type"])
                    self.send_header("Content-Length", str(s["truncate"]))
                    self.end_headers()
                    self.wfile.write(s["body"])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if s["chunks"]:
                    self.send_response(s["status"])
                    if s["content_type"]:
                        self.send_header("Content-Type", s["content_type"])
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for i in range(s["chunks"]):
                        if i:
                            time.sleep(s["pause"])
                        piece = s["body"] + str(i).encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        self.wfile.flush()
                    standin.sent_last_at = time.monotonic()
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                    return
                self._send(s["status"], s["content_type"], s["body"])

            def _send(self, status, ctype, body):
                self.send_response(status)
                if ctype:
                    self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
