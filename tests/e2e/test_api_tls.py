"""The API over TLS against the real binary: the self-signed pair and its
reuse, ALPN, HTTP/2 and HTTP/1.1 over TLS, the WebSocket stream over TLS,
client certificates, and a certificate directory that cannot be written."""

import hashlib
import os
import shutil
import socket
import subprocess
import time
import unittest

from harness import Daemon, DaemonTest, Home, HomeTest, tls_context
from test_ws_stream import WsClient, exchange, upgrade_head

LOG_ENV = {"QUORVANE_LOG": "info,quorvane::api=debug"}


def run(*args, timeout=20, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **kw)


def wait_log(daemon, text, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in daemon.log():
            return True
        time.sleep(0.05)
    return False


def wait_tls_port(daemon, timeout=10):
    return wait_log(daemon, "API: TLS listening on", timeout)


def tls_socket(port, alpn, cert=None, key=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return tls_context(alpn, cert, key).wrap_socket(raw, server_hostname="localhost")


def curl_status(daemon, *extra):
    r = run("curl", "-sk", *extra, "-H", f"Authorization: Bearer {daemon.token}",
            f"https://127.0.0.1:{daemon.tls_port}/tabs", "-o", "/dev/null", "-w", "%{http_version} %{http_code}")
    return r.stdout


def make_ca(dirpath):
    """A CA and a client certificate it signed, made with the openssl tool."""
    ca_key, ca_crt = os.path.join(dirpath, "ca.key"), os.path.join(dirpath, "ca.crt")
    cl_key, cl_csr, cl_crt = (os.path.join(dirpath, n) for n in ("client.key", "client.csr", "client.crt"))
    for cmd in (
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", ca_key, "-out", ca_crt, "-days", "30", "-subj", "/CN=test ca"],
        ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", cl_key, "-out", cl_csr, "-subj", "/CN=client"],
        ["openssl", "x509", "-req", "-in", cl_csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cl_crt, "-days", "30"],
    ):
        r = run(*cmd)
        assert r.returncode == 0, r.stderr
    return ca_crt, ca_key, cl_crt, cl_key


class SelfSigned(HomeTest):
    def start(self, **kw):
        d = Daemon(home=self.home, env=LOG_ENV, **kw).wait_ready()
        self.daemons.append(d)
        self.assertTrue(wait_tls_port(d), d.log())
        return d

    def served_cert(self, d):
        with tls_socket(d.tls_port, ["http/1.1"]) as s:
            return s.getpeercert(binary_form=True)

    def test_fresh_pair_alpn_and_protocols(self):
        d = self.start()
        self.assertIn(f"API/TLS: generating self-signed certificate at {self.home.state_dir}", d.log())
        crt = os.path.join(self.home.state_dir, "tls.crt")
        key = os.path.join(self.home.state_dir, "tls.key")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        with open(key) as f:
            self.assertTrue(f.read().startswith("-----BEGIN PRIVATE KEY-----"))
        info = run("openssl", "x509", "-noout", "-subject", "-issuer", "-ext", "subjectAltName", "-in", crt).stdout
        self.assertIn("subject=CN = quorvane", info)
        self.assertIn("issuer=CN = quorvane", info)
        self.assertRegex(info, r"DNS:localhost, IP Address:\d+\.\d+\.\d+\.\d+")
        ext = run("openssl", "x509", "-noout", "-text", "-in", crt).stdout
        for absent in ("CA:TRUE", "Key Usage", "Extended Key Usage"):
            self.assertNotIn(absent, ext)
        self.assertIn("ecdsa-with-SHA256", ext)
        start = run("openssl", "x509", "-noout", "-startdate", "-in", crt).stdout.strip().split("=", 1)[1]
        end = run("openssl", "x509", "-noout", "-enddate", "-in", crt).stdout.strip().split("=", 1)[1]
        fmt = "%b %d %H:%M:%S %Y %Z"
        lifetime = time.mktime(time.strptime(end, fmt)) - time.mktime(time.strptime(start, fmt))
        self.assertAlmostEqual(lifetime, 365 * 86400, delta=3600)

        for offer, want in (("h2,http/1.1", "ALPN protocol: h2"), ("http/1.1", "ALPN protocol: http/1.1"),
                            ("foo", "No ALPN negotiated")):
            with self.subTest(alpn=offer):
                # After h2 is chosen the daemon's first frames may reach
                # s_client before it ends, printed raw: not text.
                out = run("openssl", "s_client", "-connect", f"127.0.0.1:{d.tls_port}", "-alpn", offer,
                          input="", timeout=20, errors="replace").stdout
                self.assertIn(want, out)
        self.assertEqual(curl_status(d, "--http2"), "2 200")
        self.assertEqual(curl_status(d, "--http1.1"), "1.1 200")
        with open(os.path.join(self.home.state_dir, "api.url")) as f:
            self.assertNotIn("https", f.read())

        nv = run("nghttp", "-nv", "-H", f"authorization: Bearer {d.token}",
                 f"https://127.0.0.1:{d.tls_port}/tabs").stdout
        for setting in ("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):200", "SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576",
                        "SETTINGS_MAX_FRAME_SIZE(0x05):16384", "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384"):
            self.assertIn(setting, nv)
        self.assertIn(":status: 200", nv)

        # A peer that closes during the handshake is a debug line only.
        with socket.create_connection(("127.0.0.1", d.tls_port)):
            pass
        self.assertTrue(wait_log(d, "API/TLS: handshake failed: tls handshake eof"), d.log())

    def test_restart_reuses_and_missing_key_regenerates(self):
        d = self.start()
        first = self.served_cert(d)
        d.stop()
        d = self.start()
        self.assertNotIn("API/TLS: generating", d.log())
        self.assertNotIn("regenerating", d.log())
        self.assertEqual(self.served_cert(d), first)
        d.stop()
        os.remove(os.path.join(self.home.state_dir, "tls.key"))
        d = self.start()
        self.assertIn(f"API/TLS: cert within 30 days of expiry (or unparseable), regenerating at {self.home.state_dir}",
                      d.log())
        self.assertNotEqual(self.served_cert(d), first)

    def test_websocket_over_tls(self):
        d = self.start()
        s = tls_socket(d.tls_port, ["http/1.1"])
        self.assertEqual(s.selected_alpn_protocol(), "http/1.1")
        status, _, rest = exchange(s, upgrade_head(f"/tabs/0/ws?token={d.token}"))
        self.assertEqual(status, 101)
        ws = WsClient(s, rest)
        opcode, payload = ws.recv()
        self.assertEqual(opcode, 2)
        self.assertEqual(payload[0], 3)  # the status frame comes first
        s.close()

    def test_unwritable_certificate_directory(self):
        # An expired pair in a directory bind-mounted read-only (private
        # mount namespace): the probe fails, nothing is written, no TLS port.
        os.makedirs(self.home.state_dir, exist_ok=True)
        crt = os.path.join(self.home.state_dir, "tls.crt")
        key = os.path.join(self.home.state_dir, "tls.key")
        r = run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=old")
        self.assertEqual(r.returncode, 0, r.stderr)
        if shutil.which("unshare") is None or run("unshare", "-m", "true").returncode != 0:
            self.skipTest("no mount namespaces here")
        with open(crt, "rb") as f:
            before = f.read()
        wrapper = ("unshare", "-m", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', crt)
        d = Daemon(home=self.home, env=LOG_ENV, wrapper=wrapper).wait_ready()
        self.daemons.append(d)
        self.assertTrue(wait_log(d, "API/TLS: cert provisioning failed: "), d.log())
        self.assertIn("Read-only file system", d.log())
        self.assertNotIn("TLS listening", d.log())
        with open(crt, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(d.request("GET", "/tabs")[0], 200)


class ClientCertificates(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.d = None

    def tearDown(self):
        if self.d:
            self.d.stop()
        self.home.cleanup()

    def test_ca_file_without_certificate(self):
        path = os.path.join(self.home.root, "only-key.pem")
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
        self.d = Daemon(home=self.home, env=LOG_ENV, prefs={"api_tls_client_ca_path": path}).wait_ready()
        line = f"API/TLS: load client CA {path}: no CA cert added from {path} (file empty or all certs rejected)"
        self.assertTrue(wait_log(self.d, line), self.d.log())
        self.assertNotIn("TLS listening", self.d.log())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.d.tls_port), timeout=2).close()
        self.assertEqual(self.d.request("GET", "/tabs")[0], 200)

    def test_certificate_required_and_accepted(self):
        ca_crt, _, cl_crt, cl_key = make_ca(self.home.root)
        self.d = Daemon(home=self.home, env=LOG_ENV, prefs={"api_tls_client_ca_path": ca_crt}).wait_ready()
        self.assertTrue(wait_tls_port(self.d), self.d.log())
        self.assertIn(f"API/TLS: loaded 1 client-CA root(s) from {ca_crt}", self.d.log())
        self.assertNotEqual(curl_status(self.d, "--http2"), "2 200")
        self.assertEqual(curl_status(self.d, "--http2", "--cert", cl_crt, "--key", cl_key), "2 200")


class FilesOverHttp2(DaemonTest):
    def test_large_upload_and_download(self):
        deadline = time.monotonic() + 10
        cwd = None
        while cwd is None and time.monotonic() < deadline:
            tabs = self.d.json("GET", "/tabs")[1]["tabs"]
            cwd = os.path.realpath(tabs[0]["cwd"]) if tabs and tabs[0].get("cwd") else None
            time.sleep(0.05)
        self.assertIsNotNone(cwd)
        data = os.urandom(6 * 1024 * 1024 + 7)
        src = os.path.join(self.d.home.root, "upload.bin")
        with open(src, "wb") as f:
            f.write(data)
        base = f"https://127.0.0.1:{self.d.tls_port}/tabs/0"
        auth = f"Authorization: Bearer {self.d.token}"
        up = run("curl", "-sk", "--http2", "-H", auth, "--data-binary", f"@{src}", f"{base}/files?name=big.bin",
                 "-w", "\n%{http_version} %{http_code}")
        self.assertTrue(up.stdout.endswith("2 201"), up.stdout)
        with open(os.path.join(cwd, "inbox", "big.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        os.makedirs(os.path.join(cwd, "outbox"), exist_ok=True)
        shutil.copy(src, os.path.join(cwd, "outbox", "big.bin"))
        dst = os.path.join(self.d.home.root, "download.bin")
        down = run("curl", "-sk", "--http2", "-H", auth, "-o", dst, f"{base}/files?path=outbox/big.bin",
                   "-w", "%{http_version} %{http_code}")
        self.assertEqual(down.stdout, "2 200")
        with open(dst, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())


class RefusalsOverHttp2(unittest.TestCase):
    """A request refused before its body (no token, a wrong one, a read-only
    share token, a body over the limit) reaches curl over HTTP/2 while it
    is still sending: the answer, not a stream error."""

    RW = "rw-" + "3" * 29
    RO = "ro-" + "4" * 29
    TAB_ID = "0b6c1e2d-3f4a-4b5c-8d6e-7f8091a2b3c4"

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        work = os.path.join(self.home.root, "work")
        os.makedirs(work)
        self.home.write_saved_tabs({"tabs": [{"id": self.TAB_ID, "name": "Terminal", "cwd": work,
                                              "share_token_rw": self.RW, "share_token_ro": self.RO}], "active": 0})
        self.d = Daemon(home=self.home, env=LOG_ENV).wait_ready()
        self.addCleanup(self.d.stop)
        self.assertTrue(wait_tls_port(self.d))

    def upload(self, path, size, *extra):
        src = os.path.join(self.home.root, f"up-{size}.bin")
        with open(src, "wb") as f:
            f.truncate(size)
        return run("curl", "-sk", "--http2", *extra, "-X", "POST", "-T", src,
                   f"https://127.0.0.1:{self.d.tls_port}{path}", "-w", "\n%{http_version} %{http_code}", timeout=120)

    def test_refusals_reach_a_client_still_sending(self):
        files = f"/tabs/by-id/{self.TAB_ID}/files?name=x"
        cases = (
            ("no token", files, 3_000_000, (), "401"),
            ("a wrong token", files + "&token=nope", 3_000_000, (), "401"),
            ("a read-only share token", files + "&token=" + self.RO, 3_000_000, (), "403"),
            ("over the limit", files, 100 * 1024 * 1024 + 1, ("-H", f"Authorization: Bearer {self.d.token}"), "413"),
        )
        for name, path, size, extra, status in cases:
            r = self.upload(path, size, *extra)
            self.assertEqual(r.returncode, 0, f"{name}: {r.stderr}")
            self.assertTrue(r.stdout.endswith(f"\n2 {status}"), f"{name}: {r.stdout[-200:]}")
        self.assertIn("request body exceeds 100 MiB limit", r.stdout)


if __name__ == "__main__":
    unittest.main()
