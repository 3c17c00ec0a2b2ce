"""The relay: settings routes, forwarding to the next hop, streaming."""

import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
import unittest

from harness import Daemon, DaemonTest, Home, RefusedPort, run_cli, tls_context
from relay_standin import Standin
from test_http2_frames import CANCEL, H2, RST_STREAM, frame

ENDPOINT_ID = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f"


def endpoint(url, relay_token, label="Up"):
    return {"id": ENDPOINT_ID, "label": label, "url": url, "token": "", "cert_sha256": "", "relay_token": relay_token}


class RelayTest(DaemonTest):
    def start(self, prefs=None):
        d = Daemon(prefs=prefs)
        self.addCleanup(d.stop)
        d.wait_ready()
        # The relay token is minted on first use: a refused request makes it.
        self.assertEqual(d.request("POST", "/relay/anthropic/v1/x", body=b"", headers={"x-api-key": "k"},
                                   token=False)[0], 401)
        with open(os.path.join(d.home.state_dir, "relay.token")) as f:
            relay_token = f.read().strip()
        return d, relay_token

    def standin(self, key="rt"):
        s = Standin(key)
        self.addCleanup(s.stop)
        return s

    def relay(self, d, relay_token, method="POST", path="/relay/anthropic/v1/messages", body=b'{"m":1}', headers=None):
        h = {"x-api-key": relay_token}
        h.update(headers or {})
        return d.request(method, path, body=body, headers=h, token=False)

    def test_settings_routes_and_mode_request(self):
        d, relay_token = self.start()
        self.assertEqual(d.json("GET", "/relay-config"), (200, {"egress": False, "mode": False, "target": None}))
        _, _, raw = d.request("GET", "/relay-config")
        self.assertEqual(raw, b'{"egress":false,"mode":false,"target":null}')
        status, _, raw = d.request("POST", "/relay-mode", body={"on": "yes"})
        self.assertEqual((status, raw), (400, b'{"error":"provide {\\"on\\": true|false}"}'))
        self.assertEqual(d.json("POST", "/relay-mode", body={"on": True}), (200, {"queued": "relay-mode"}))
        self.wait_for(lambda: d.json("GET", "/relay-config")[1]["mode"], what="relay mode on")
        prefs_path = os.path.join(d.home.config_dir, "preferences.json")

        def saved_mode():
            with open(prefs_path) as f:
                return json.load(f).get("relay_mode")
        self.wait_for(lambda: saved_mode() is True, what="relay_mode saved")

        # Accepted, but no next hop yet.
        status, hdrs, raw = self.relay(d, relay_token)
        self.assertEqual((status, raw), (502, b"relay: relay not configured (set relay_endpoint_id)"))

    def test_forwards_to_the_next_hop(self):
        up = self.standin("rt")
        up.script.update(status=429, content_type="text/plain", body=b"slow")
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url + "//", "rt")]})
        self.assertEqual(d.json("POST", "/relay-config", body={"endpoint": "UP"}), (200, {"queued": "relay-config"}))
        self.wait_for(lambda: d.json("GET", "/relay-config")[1]["target"] is not None, what="target")
        self.assertEqual(d.json("GET", "/relay-config")[1], {"egress": False, "mode": False, "target": up.url})

        status, hdrs, raw = self.relay(d, relay_token, path="/relay/anthropic/v1/messages?beta=true",
                                       headers={"anthropic-beta": "x", "Content-Type": "text/x-test"})
        self.assertEqual((status, raw, hdrs.get("content-type")), (429, b"slow", "text/plain"))
        method, target, headers, body = up.seen[-1]
        self.assertEqual((method, target, body), ("POST", "/relay/anthropic/v1/messages?beta=true", b'{"m":1}'))
        names = [n.lower() for n, _ in headers]
        sent = {n.lower(): v for n, v in headers}
        self.assertEqual(sent["authorization"], "Bearer rt")
        self.assertEqual(sent["content-type"], "text/x-test")
        self.assertEqual(sent["accept"], "application/json")
        self.assertEqual(sent["user-agent"], "quorvane/0.5.0-dev (relay)")
        for dropped in ("anthropic-beta", "x-api-key", "expect", "cf-access-client-id"):
            self.assertNotIn(dropped, names)

        # Other methods go on as GET without a body; no content type comes
        # back when the upstream sends none.
        up.script.update(status=200, content_type=None, body=b"ok")
        status, hdrs, raw = self.relay(d, relay_token, method="PUT", path="/relay/anthropic/v1/models")
        self.assertEqual((status, raw), (200, b"ok"))
        self.assertNotIn("content-type", hdrs)
        self.assertEqual(up.seen[-1][0:2], ("GET", "/relay/anthropic/v1/models"))
        self.assertEqual(up.seen[-1][3], b"")

    def test_transport_failure_and_missing_relay_token(self):
        down_port = RefusedPort()
        self.addCleanup(down_port.close)
        down_url = f"http://127.0.0.1:{down_port.port}"
        down = dict(endpoint(down_url, "rt", label="Down"), id="0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
        d, relay_token = self.start({"remote_endpoints": [endpoint("http://127.0.0.1:9/", ""), down],
                                     "relay_endpoint_id": ENDPOINT_ID})
        status, _, raw = self.relay(d, relay_token)
        self.assertEqual(status, 502)
        self.assertEqual(raw.decode(), "relay: no relay token for http://127.0.0.1:9 \u2014 run `quorvane relay "
                         "token` there, then                      `remote add \u2026 --relay-token <it>` here")
        d.json("POST", "/relay-config", body={"endpoint": "down"})
        self.wait_for(lambda: d.json("GET", "/relay-config")[1]["target"] == down_url, what="target")
        status, _, raw = self.relay(d, relay_token)
        self.assertEqual(status, 502)
        self.assertTrue(raw.startswith(b"relay: upstream: "), raw)

    def tls_fingerprint(self, port):
        deadline = time.monotonic() + 10
        while True:
            try:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=2)) as s:
                    return hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest()
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_chain_over_plain_and_pinned_tls_hops(self):
        up = self.standin("rt")
        up.script.update(status=201, content_type="application/json", body=b'{"end":true}')
        b, b_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        pin = self.tls_fingerprint(b.tls_port)
        hops = [
            endpoint(b.url, b_token, label="plain"),
            dict(endpoint(f"https://127.0.0.1:{b.tls_port}", b_token, label="pinned"), id="11111111-2222-4333-8444-555555555555",
                 cert_sha256=pin.upper()),
            # Neighbours in the order below differ in URL, which is what
            # the settings route shows.
            dict(endpoint(f"https://localhost:{b.tls_port}", b_token, label="wrong"), id="66666666-7777-4888-8999-000000000000",
                 cert_sha256="ab" * 32),
            dict(endpoint(f"https://127.0.0.1:{b.tls_port}", b_token, label="unpinned"), id="aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
        ]
        a, a_token = self.start({"remote_endpoints": hops, "relay_endpoint_id": ENDPOINT_ID})
        for label in ("plain", "pinned", "wrong", "unpinned"):
            url = next(h["url"] for h in hops if h["label"] == label)
            d_status, _ = a.json("POST", "/relay-config", body={"endpoint": label})
            self.assertEqual(d_status, 200)
            self.wait_for(lambda: a.json("GET", "/relay-config")[1]["target"] == url, what=label)
            status, hdrs, raw = self.relay(a, a_token, path="/relay/anthropic/v1/messages?hop=" + label)
            if label in ("plain", "pinned"):
                self.assertEqual((status, raw, hdrs.get("content-type")), (201, b'{"end":true}', "application/json"))
                self.assertEqual(up.seen[-1][1], "/relay/anthropic/v1/messages?hop=" + label)
            elif label == "wrong":
                self.assertEqual(status, 502, (label, raw))
                self.assertTrue(raw.decode().startswith(
                    f"relay: upstream: certificate pin mismatch for wrong: pinned {'ab' * 32}, live {pin}"), raw)
            else:  # a self-signed certificate without a pin fails the CA check
                self.assertEqual(status, 502, (label, raw))
                self.assertTrue(raw.startswith(b"relay: upstream: "), raw)
        self.assertEqual(len(up.seen), 2)

        # HTTP/2 through A's own TLS listener.
        self.tls_fingerprint(a.tls_port)
        a.json("POST", "/relay-config", body={"endpoint": "plain"})
        self.wait_for(lambda: a.json("GET", "/relay-config")[1]["target"] == b.url, what="plain")
        r = subprocess.run(["curl", "-sk", "--http2", "-H", f"x-api-key: {a_token}", "-d", "{}",
                            f"https://127.0.0.1:{a.tls_port}/relay/anthropic/v1/messages",
                            "-w", "\n%{http_version} %{http_code}"], capture_output=True, timeout=20)
        self.assertEqual(r.stdout, b'{"end":true}\n2 201')

    def test_streams_while_the_upstream_sends(self):
        up = self.standin("rt")
        up.script.update(status=200, content_type="text/event-stream", body=b"data:", chunks=3, pause=1.0)
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
        conn.request("POST", "/relay/anthropic/v1/messages", body=b"{}", headers={"x-api-key": relay_token})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        first = resp.read1(64)
        first_at = time.monotonic()
        self.assertEqual(first, b"data:0")
        self.assertTrue(up.sent_last_at is None or first_at < up.sent_last_at)
        rest = resp.read()
        self.assertEqual(first + rest, b"data:0data:1data:2")
        conn.close()

    def test_a_relayed_stream_outlives_a_revocation_of_other_credentials(self):
        # The relay token lasts as long as the process: revoking share
        # tokens (or the master token) ends no relayed reply, also one whose
        # client presents the relay token as a bearer token.
        up = self.standin("rt")
        up.script.update(status=200, content_type="text/event-stream", body=b"data:", chunks=4, pause=1.0)
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        whole = b"data:0data:1data:2data:3"
        bearer = f"Authorization: Bearer {relay_token}"
        h2 = subprocess.Popen(["curl", "-sk", "--http2", "-H", bearer, "-d", "{}",
                               f"https://127.0.0.1:{d.tls_port}/relay/anthropic/v1/messages",
                               "-w", "\n%{http_version} %{http_code}"], stdout=subprocess.PIPE)
        self.addCleanup(h2.kill)
        conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
        self.addCleanup(conn.close)
        conn.request("POST", "/relay/anthropic/v1/messages", body=b"{}",
                     headers={"Authorization": f"Bearer {relay_token}"})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        first = resp.read1(64)
        self.wait_for(lambda: len(up.seen) >= 2, timeout=30, what="both requests upstream")
        self.assertEqual(d.json("POST", "/tabs/rotate-tokens")[0], 200)
        self.assertEqual(first + resp.read(), whole)
        out, _ = h2.communicate(timeout=60)
        self.assertEqual(out, whole + b"\n2 200")

    def test_dot_segment_paths_reach_nothing(self):
        up = self.standin("rt")
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        refused = [
            "/relay/anthropic/../../me/credentials",
            "/relay/anthropic/v1/../../../tabs",
            "/relay/anthropic/./v1/messages",
            "/relay/anthropic/v1/..",
            "/relay/anthropic/v1/.?beta=true",
            "/relay/anthropic/%2e%2e/%2e%2e/me/credentials",
            "/relay/anthropic/%2E%2E/%2E%2E/tabs",
            "/relay/anthropic/.%2E/%2e./me/credentials",
            "/relay/anthropic/v1/%2e/messages",
            "/relay/anthropic/..%2f..%2fme/credentials",
            "/relay/anthropic/v1%2F..%2F..%2Ftabs",
            # Next hops that read "\\" as "/", drop ";" parameters or decode twice.
            "/relay/anthropic/..\\..\\me/credentials",
            "/relay/anthropic/..%5c..%5cme/credentials",
            "/relay/anthropic/..%5C..%5Cme/credentials",
            "/relay/anthropic/..;/..;/me/credentials",
            "/relay/anthropic/%252e%252e/%252e%252e/me/credentials",
        ]
        # A fragment is never sent on: the path left without it is judged,
        # whichever form the target takes.
        absolute = f"http://127.0.0.1:{d.port}"
        fragments = ["/relay/anthropic/..#", "/relay/anthropic/v1/..#x", "/relay/anthropic/.#",
                     "/relay/anthropic/v1/%2e%2e#"]
        for path in refused + fragments + [absolute + p for p in fragments]:
            for method in ("POST", "GET"):
                status, _, raw = self.relay(d, relay_token, method=method, path=path)
                self.assertEqual((status, raw), (400, b"relay: path holds a dot segment"), (method, path))
        # The same over HTTP/2, sent exactly as written.
        self.tls_fingerprint(d.tls_port)
        r = subprocess.run(["curl", "-sSk", "--http2", "--path-as-is", "-H", f"x-api-key: {relay_token}", "-d", "{}",
                            f"https://127.0.0.1:{d.tls_port}/relay/anthropic/../../me/credentials",
                            "-w", "\n%{http_version} %{http_code}"], capture_output=True, timeout=20)
        self.assertEqual(r.stdout, b"relay: path holds a dot segment\n2 400", r.stderr)
        # A client would drop the fragment itself: raw frames keep it.
        h2 = H2(d.tls_port)
        self.addCleanup(h2.close)
        for stream, path in zip(range(1, 2 * len(fragments), 2), fragments):
            h2.headers(stream, "POST", path, relay_token)
            status, _, raw = h2.response(stream)
            self.assertEqual((status, raw), (400, b"relay: path holds a dot segment"), path)
        self.assertEqual(up.all_seen, [])

        # Dots inside a segment and in the query are no dot segments; the
        # path goes on exactly as received, without its fragment.
        passed = [(p, p) for p in ["/relay/anthropic/v1/a..b/.well/..x", "/relay/anthropic/v1/messages?p=/../../me",
                                   "/relay/anthropic/.well-known/x", "/relay/anthropic/v1;a=1/messages",
                                   "/relay/anthropic/v1/messages?p=..%5c..;/%252e%252e"]]
        passed += [("/relay/anthropic/v1/messages#/../x", "/relay/anthropic/v1/messages"),
                   (absolute + "/relay/anthropic/v1/a..b?q=1#..", "/relay/anthropic/v1/a..b?q=1")]
        for path, _ in passed:
            status, _, _ = self.relay(d, relay_token, path=path)
            self.assertEqual(status, 200, path)
        self.assertEqual([target for _, target, _ in up.all_seen], [sent for _, sent in passed])

    def test_absolute_form_target_is_relayed_by_its_path(self):
        up = self.standin("rt")
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        status, _, raw = self.relay(d, relay_token, path=f"http://127.0.0.1:{d.port}/relay/anthropic/v1/messages?q=1")
        self.assertEqual((status, raw), (200, b"{}"))
        self.assertEqual(up.seen[-1][1], "/relay/anthropic/v1/messages?q=1")
        # Refused like the origin form, without a credential.
        status, _, raw = d.request("POST", f"http://127.0.0.1:{d.port}/relay/anthropic/v1/messages", body=b"{}",
                                   token=False)
        self.assertEqual((status, raw), (401, b"relay: unauthorized (local hop: no credential presented)"))

    def test_empty_values_are_sent_as_given(self):
        up = self.standin("rt")
        ep = dict(endpoint(up.url, "rt"), cf_access_client_id="cid.access", cf_access_client_secret="")
        d, relay_token = self.start({"remote_endpoints": [ep], "relay_endpoint_id": ENDPOINT_ID})
        status, _, _ = self.relay(d, relay_token, headers={"Content-Type": ""})
        self.assertEqual(status, 200)
        headers = up.seen[-1][2]
        sent = {n.lower(): v for n, v in headers}
        self.assertEqual(sent.get("cf-access-client-id"), "cid.access")
        self.assertEqual(sent.get("cf-access-client-secret"), "")
        self.assertEqual(sent.get("content-type"), "")

    def test_a_reply_cut_by_the_upstream_reaches_the_client_cut(self):
        up = self.standin("rt")
        up.script.update(status=200, content_type="application/json", body=b"0123456789", truncate=1000)
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        self.tls_fingerprint(d.tls_port)
        for url, proto in ((f"http://127.0.0.1:{d.port}", "--http1.1"), (f"https://127.0.0.1:{d.tls_port}", "--http2")):
            r = subprocess.run(["curl", "-sk", proto, "-H", f"x-api-key: {relay_token}", "-d", "{}",
                                url + "/relay/anthropic/v1/messages"], capture_output=True, timeout=20)
            self.assertNotEqual(r.returncode, 0, (proto, r.stdout))
            # What arrived before the cut is passed on (a client may drop
            # the last of it when its stream is reset).
            self.assertTrue(b"0123456789".startswith(r.stdout), (proto, r.stdout))
        # The connection is not reused after a cut reply: the next request
        # on a fresh one is served.
        up.script.update(truncate=None, body=b"whole")
        self.assertEqual(self.relay(d, relay_token)[0:3:2], (200, b"whole"))

    def test_a_client_that_leaves_frees_the_upstream(self):
        up = self.standin("rt")
        # Far longer than the test waits: only a freed forwarder ends it.
        up.script.update(hold=120.0)
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        self.tls_fingerprint(d.tls_port)

        def leave_http1():
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
            s.sendall(b"POST /relay/anthropic/v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: " + relay_token.encode() +
                      b"\r\nContent-Length: 2\r\n\r\n{}")
            return s.close

        def leave_http2():
            p = subprocess.Popen(["curl", "-sk", "--http2", "-H", f"x-api-key: {relay_token}", "-d", "{}",
                                  f"https://127.0.0.1:{d.tls_port}/relay/anthropic/v1/messages"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
            return p.kill

        def leave_http2_stream():
            # Only the stream is reset; the connection stays open.
            c = H2(d.tls_port)
            self.addCleanup(c.close)
            c.headers(1, "POST", "/relay/anthropic/v1/messages", relay_token, end_stream=True)
            return lambda: c.send(frame(RST_STREAM, 0, 1, struct.pack(">I", CANCEL)))

        for name, start in (("http/1.1", leave_http1), ("http/2", leave_http2),
                            ("http/2 stream reset", leave_http2_stream)):
            up.released.clear()
            before = len(up.seen)
            leave = start()
            self.wait_for(lambda: len(up.seen) > before, timeout=10, what=f"{name} request upstream")
            leave()
            self.assertTrue(up.released.wait(15), f"{name}: the upstream connection was still held")

    def test_requests_waiting_on_the_next_hop_are_answered_at_the_stop(self):
        up = self.standin("rt")
        # Far longer than the test waits: the next hop never answers.
        up.script.update(hold=120.0)
        d, relay_token = self.start({"remote_endpoints": [endpoint(up.url, "rt")], "relay_endpoint_id": ENDPOINT_ID})
        self.tls_fingerprint(d.tls_port)
        path = "/relay/anthropic/v1/messages"
        headers = {"x-api-key": relay_token, "Content-Type": "application/json"}

        def http1(tls):
            def ask():
                conn = (http.client.HTTPSConnection("127.0.0.1", d.tls_port, timeout=60, context=tls_context(["http/1.1"]))
                        if tls else http.client.HTTPConnection("127.0.0.1", d.port, timeout=60))
                try:
                    conn.request("POST", path, body=b"{}", headers=headers)
                    resp = conn.getresponse()
                    return resp.status, resp.read()
                finally:
                    conn.close()
            return ask

        def http2():
            c = H2(d.tls_port)
            c.sock.settimeout(60)
            try:
                c.headers(1, "POST", path, None, extra=(("x-api-key", relay_token),))
                status, _, body = c.response(1)
                return status, body
            finally:
                c.close()

        clients = {"plain HTTP/1.1": http1(False), "TLS HTTP/1.1": http1(True), "HTTP/2": http2}
        answers = {}

        def run(name, ask):
            try:
                answers[name] = ask()
            except Exception as e:  # the failure is what the test reports
                answers[name] = e

        threads = [threading.Thread(target=run, args=item) for item in clients.items()]
        for t in threads:
            t.start()
        # Every request waits on the silent next hop when the stop comes.
        self.wait_for(lambda: len(up.seen) == len(clients), timeout=60, what="every request at the next hop")
        d.signal(signal.SIGTERM)
        for t in threads:
            t.join(90)
        self.assertEqual(d.wait_exit(timeout=60), 0, d.log())
        for name in clients:
            with self.subTest(client=name):
                answer = answers.get(name)
                self.assertIsInstance(answer, tuple, f"{name}: {answer!r}\n{d.log()}")
                self.assertEqual((answer[0], json.loads(answer[1])),
                                 (503, {"error": "the daemon is stopping; the change was not applied"}))

    def test_refusals_without_a_token_do_not_wipe_the_log(self):
        d, _ = self.start()

        def messages():
            _, doc = d.json("GET", "/logs?lines=500")
            return [line["msg"] for line in doc["lines"]]
        earlier = messages()
        self.assertTrue(any(m.startswith("starting ") for m in earlier), earlier)
        conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
        for _ in range(600):
            conn.request("GET", "/relay/anthropic/v1/models")
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 401)
        conn.close()
        after = messages()
        self.assertTrue(any(m.startswith("starting ") for m in after), after[-5:])
        self.assertTrue(any(m.startswith("relay: 401 on GET /relay/anthropic/v1/models") for m in after), after[-5:])

    def doctor_lines(self, ep):
        """Runs doctor without a daemon or relay token against `ep`; returns
        the lines of its "relay token" and "remote" checks (each with the
        line after it) and the relay token's path."""
        home = Home()
        self.addCleanup(home.cleanup)
        home.write_preferences({"remote_endpoints": [ep], "relay_endpoint_id": ENDPOINT_ID})
        try:
            _, out, _ = run_cli(home, "doctor", timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("doctor was still running after 60 s")
        lines = out.split("\n")
        picked = {}
        for i, line in enumerate(lines):
            for title in ("relay token", "remote"):
                if line[4:4 + 22] == title.ljust(22):
                    picked[title] = (line, lines[i + 1] if i + 1 < len(lines) else "")
        token_path = os.path.join(home.state_dir, "relay.token")
        return picked, token_path

    def test_doctor_lines_against_the_next_hop(self):
        up = self.standin("rt")
        hint_indent = " " * 26 + " \u2192 "
        long_body = ("\u00e9" + "x" * 150).encode()
        # (endpoint url as stored, access-gateway values, usage answer, expected remote line, expected hint)
        cases = [
            (up.url + "/", ("cid", ""), None,
             f"  \u2713 remote                 {up.url}/ accepts our key (ops@example.test)", None),
            (up.url, ("", ""), (503, long_body),
             f"  \u25cb remote                 {up.url}/me/usage \u2192 503", hint_indent + long_body.decode()[:120]),
            (up.url + "/", ("", ""), (403, b"no"),
             f"  \u2717 remote                 {up.url}/ rejected our key (403)", None),
        ]
        for url, (cid, secret), usage, want_line, want_hint in cases:
            up.usage_script = usage
            before = len(up.all_seen)
            ep = dict(endpoint(url, "rt"), cf_access_client_id=cid, cf_access_client_secret=secret)
            picked, token_path = self.doctor_lines(ep)
            self.assertEqual(picked["relay token"][0],
                             f"  \u2717 relay token            read {token_path}: No such file or directory (os error 2)")
            self.assertEqual(picked["remote"][0], want_line)
            if want_hint is not None:
                self.assertEqual(picked["remote"][1], want_hint)
            method, target, headers = up.all_seen[before]
            sent = {n.lower(): v for n, v in headers}
            self.assertEqual((method, target, sent["x-api-key"]), ("GET", "/me/usage", "rt"))
            if cid:
                self.assertEqual((sent.get("cf-access-client-id"), sent.get("cf-access-client-secret")), (cid, secret))
            else:
                self.assertNotIn("cf-access-client-id", sent)

    def test_doctor_gives_up_on_a_silent_next_hop(self):
        # A listener whose accept queue is full drops further connection
        # attempts without an answer, like a host that drops packets.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        port = silent.getsockname()[1]
        for _ in range(3):
            c = socket.socket()
            self.addCleanup(c.close)
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
        # Only the connect time-out (10 s) ends the probe.
        picked, _ = self.doctor_lines(endpoint(f"http://127.0.0.1:{port}", "rt"))
        self.assertTrue(picked["remote"][0].startswith(f"  \u2717 remote                 http://127.0.0.1:{port}/me/usage: "),
                        picked["remote"])
        self.assertEqual(picked["remote"][1], " " * 26 + " \u2192 is the proxy up, and is the URL right?")

    def test_doctor_without_daemon_or_token(self):
        home = Home()
        self.addCleanup(home.cleanup)
        code, out, _ = run_cli(home, "doctor")
        lines = out.split("\n")
        self.assertEqual(lines[:2], ["relay chain", ""])
        self.assertEqual(lines[-2], "2 problem(s), 1 warning(s). Some are fixable: `quorvane doctor --fix`.")
        self.assertEqual(code, 2)


if __name__ == "__main__":
    unittest.main()
