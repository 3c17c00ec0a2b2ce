"""The remote command family against a throw-away home: endpoints kept in
preferences, the peer credential, the certificate probe against
`openssl s_server`, and `remote test` against a second real daemon."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import ClientOnPty, Daemon, Home, free_port, owns_listener, run_cli, spawn, wait_until


class TlsServer:
    """`openssl s_server` with a fresh self-signed EC certificate."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-tls-")
        cert = os.path.join(self.dir, "c.pem")
        key = os.path.join(self.dir, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=remote-e2e", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "der"], check=True,
                             capture_output=True).stdout
        import hashlib
        self.fingerprint = hashlib.sha256(der).hexdigest()
        # s_server ends at once when its port was taken after it was drawn:
        # then it starts again on another.
        for _ in range(5):
            self.port = free_port()
            self.proc = spawn(["openssl", "s_server", "-accept", str(self.port), "-cert", cert, "-key",
                               key, "-www", "-quiet"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.proc.poll() is None:
                if owns_listener(self.proc.pid, self.port):
                    return
                time.sleep(0.02)
            if self.proc.poll() is None:
                # Alive but not listening: it must not outlive the failure.
                self.proc.kill()
                self.proc.wait()
                break
        shutil.rmtree(self.dir, ignore_errors=True)
        raise RuntimeError("s_server did not start")

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        shutil.rmtree(self.dir, ignore_errors=True)


class ClosingServer:
    """Accepts every connection and closes it at once, before any byte."""

    def __init__(self):
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}"

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=5)


class RemoteEndpoints(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def cli(self, *args, input_bytes=None):
        return run_cli(self.home, "remote", *args, input_bytes=input_bytes)

    def prefs(self):
        import json
        with open(os.path.join(self.home.config_dir, "preferences.json")) as f:
            return json.load(f)

    def test_list_add_remove(self):
        self.assertEqual(self.cli("list"),
                         (0, "(no endpoints configured \u2014 add with `quorvane remote add ...`)\n", ""))
        code, out, err = self.cli("add", "--label", "lab", "--url", "http://127.0.0.1:1", "--relay-token", " rt ")
        self.assertEqual((code, out), (0, "\u2713 added endpoint lab\n"))
        self.assertEqual(err, "quorvane remote add: no --token \u2014 relay-only endpoint (no tabs, input or files)\n")
        ep = self.prefs()["remote_endpoints"][0]
        self.assertRegex(ep["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual((ep["token"], ep["relay_token"], ep["cert_sha256"]), ("", "rt", ""))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home.config_dir, "preferences.json")).st_mode),
                         0o600)

        self.assertEqual(self.cli("add", "--label", "z", "--url", "http://x"),
                         (2, "", "quorvane remote add: --token is required (or --relay-token for a relay-only "
                                 "endpoint)\n"))
        self.assertEqual(self.cli("add", "--label", "LAB", "--url", "http://x", "--token", "t")[::2],
                         (1, "quorvane remote add: an endpoint with label \"LAB\" already exists\n"))
        # A secret given as "-" is read from standard input, never from argv.
        code, out, _ = self.cli("add", "--label", "a-very-long-label-of-23", "--url", "http://h:1", "--token", "-",
                                "--cert-sha256", "ABC", "--autoconnect", input_bytes=b" s3cret \r\n")
        self.assertEqual(code, 0)
        self.assertEqual(out, "\u2713 added endpoint a-very-long-label-of-23\n  cert pinned: ABC\n")
        ep = self.prefs()["remote_endpoints"][1]
        self.assertEqual((ep["token"], ep["cert_sha256"], ep["autoconnect"]), (" s3cret ", "ABC", True))

        code, out, _ = self.cli("list")
        lines = out.splitlines()
        self.assertEqual(lines[0], "label".ljust(22) + " " + "url".ljust(32) + " " + "id (8)".ljust(12) + " " +
                         "AC".ljust(3) + " cert sha256 (12)")
        self.assertEqual(lines[2], "a-very-long-label-of-\u2026 " + "http://h:1".ljust(32) + " " + ep["id"][:11] +
                         "\u2026 \u2713   ABC")

        self.assertEqual(self.cli("rm", "LAB"), (0, "\u2713 removed LAB\n", ""))
        self.assertEqual(self.cli("remove", "nope"), (1, "", "quorvane remote remove: no endpoint matched \"nope\"\n"))
        self.assertEqual(len(self.prefs()["remote_endpoints"]), 1)

    def test_unreadable_preferences_are_not_overwritten(self):
        os.makedirs(self.home.config_dir, exist_ok=True)
        path = os.path.join(self.home.config_dir, "preferences.json")
        with open(path, "w") as f:
            f.write("{broken")
        code, out, err = self.cli("add", "--label", "l", "--url", "http://h", "--token", "t")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("quorvane remote add: save preferences: "), err)
        with open(path) as f:
            self.assertEqual(f.read(), "{broken")

    def test_my_token_is_stable_and_private(self):
        code, first, err = self.cli("my-token")
        self.assertEqual(code, 0)
        self.assertRegex(first, r"^[0-9a-f]{32}\n$")
        self.assertIn("# sidecar credential for THIS instance", err)
        self.assertEqual(self.cli("my-token")[1], first)
        path = os.path.join(self.home.state_dir, "remote.token")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_pin_cert_and_re_pin(self):
        server = TlsServer()
        try:
            self.assertEqual(self.cli("pin-cert", server.url + "/p?q#f"), (0, server.fingerprint + "\n", ""))
            self.assertEqual(self.cli("pin", "http://127.0.0.1:1"),
                             (1, "", "quorvane remote pin-cert: expected https:// URL, got http://127.0.0.1:1\n"))
            code, out, _ = self.cli("add", "--label", "tls", "--url", server.url, "--token", "t")
            self.assertEqual((code, out), (0, f"\u2713 added endpoint tls\n  cert pinned: {server.fingerprint}\n"))
            self.assertEqual(self.cli("re-pin", "tls"),
                             (0, f"\u2713 fingerprint unchanged: {server.fingerprint}\n", ""))
            self.cli("add", "--label", "old", "--url", server.url, "--token", "t", "--no-pin")
            self.assertEqual(self.cli("repin", "old"),
                             (0, f"\u26a0 fingerprint changed\n  old: \n  new: {server.fingerprint}\n\u2713 updated\n",
                              ""))
            self.assertEqual(self.prefs()["remote_endpoints"][1]["cert_sha256"], server.fingerprint)

            # A pin that does not match the live certificate refuses the
            # connection before any request.
            pin = "a" * 64
            self.cli("add", "--label", "bad", "--url", server.url, "--token", "t", "--cert-sha256", pin)
            code, out, err = self.cli("test", "bad")
            self.assertEqual(code, 1)
            self.assertEqual(out, f"Connecting to bad ({server.url})\u2026\n")
            self.assertIn(f"certificate pin mismatch for bad: pinned {pin}, live {server.fingerprint} \u2014 run "
                          "`quorvane remote re-pin bad` to accept the new cert", err)
        finally:
            server.stop()
        self.assertEqual(self.cli("re-pin", "nope")[::2], (1, "quorvane remote re-pin: no endpoint matched \"nope\"\n"))
        self.cli("add", "--label", "plain", "--url", "http://127.0.0.1:1", "--token", "t")
        self.assertEqual(self.cli("re-pin", "plain")[::2],
                         (1, "quorvane remote re-pin: endpoint \"plain\" is plain HTTP \u2014 nothing to pin\n"))

    def test_a_peer_that_closes_at_once_is_an_error_never_a_signal(self):
        server = ClosingServer()
        try:
            no_cert = "server presented no certificate"
            self.assertEqual(self.cli("pin-cert", server.url),
                             (1, "", f"quorvane remote pin-cert: {no_cert}\n"))
            code, out, err = self.cli("add", "--label", "gone", "--url", server.url, "--token", "t")
            self.assertEqual((code, out), (1, ""))
            self.assertIn(no_cert, err)
            self.cli("add", "--label", "pinned", "--url", server.url, "--token", "t", "--cert-sha256", "a" * 64)
            self.assertEqual(self.cli("re-pin", "pinned"), (1, "", f"quorvane remote re-pin: {no_cert}\n"))
            work = os.path.join(self.home.root, "work")
            os.makedirs(work)
            with open(os.path.join(work, "f.txt"), "wb") as f:
                f.write(b"x" * 100000)
            for args in (("put", "pinned", os.path.join(work, "f.txt"), "--tab", "#0"),
                         ("get", "pinned", "inbox/f.txt", "--tab", "#0", "-o", os.path.join(work, "out"))):
                with self.subTest(args[0]):
                    code, out, err = self.cli(*args)
                    # An error of its own, never the end by SIGPIPE (-13),
                    # and the pin warning stays silent.
                    self.assertEqual(code, 1, (out, err))
                    self.assertTrue(err.startswith(f"quorvane remote {args[0]}: "), err)
                    self.assertNotIn("\u26a0", err)
        finally:
            server.stop()

    def test_unknown_endpoint_for_the_session_commands(self):
        self.assertEqual(self.cli("watch", "x"), (1, "", "quorvane remote test: no endpoint matched \"x\"\n"))
        self.assertEqual(self.cli("attach", "x", "#0"), (1, "", "quorvane remote attach: no endpoint matched \"x\"\n"))
        self.assertEqual(self.cli("get", "x", "outbox/y"), (1, "", "quorvane remote get: no endpoint matched \"x\"\n"))


def home_and_remote(case):
    """A home for the client commands and a ready daemon to reach as a
    remote, both ended when `case` ends, also when its setUp fails."""
    home = Home()
    case.addCleanup(home.cleanup)
    remote = Daemon()
    case.addCleanup(remote.stop)
    return home, remote.wait_ready()


class RemoteAgainstDaemon(unittest.TestCase):
    def setUp(self):
        self.home, self.remote = home_and_remote(self)

    def cli(self, *args):
        return run_cli(self.home, "remote", *args)

    def test_test_lists_the_remote_tabs(self):
        # The remote reads its tab's folder a moment after the tab starts:
        # the listing is compared once that is known, so both reads see it.
        def settled():
            tabs = self.remote.json("GET", "/tabs")[1]["tabs"]
            return tabs if len(tabs) == 1 and tabs[0]["cwd"] is not None else None

        tabs = wait_until(settled, 60, "the remote's tab with its folder", self.remote.log)
        self.cli("add", "--label", "lab", "--url", self.remote.url + "/", "--token", self.remote.token)
        code, out, err = self.cli("test", "LAB")
        self.assertEqual((code, err), (0, ""))
        cwd = tabs[0]["cwd"]
        self.assertEqual(out.splitlines(), [
            f"Connecting to lab ({self.remote.url}/)\u2026",
            "Connected. 1 tab(s) on remote:",
            "  #0   " + tabs[0]["name"].ljust(24) + " cwd=" + cwd,
        ])

        # A first poll that fails is a failure, not an empty remote.
        self.cli("add", "--label", "wrong", "--url", self.remote.url, "--token", "nope")
        self.assertEqual(self.cli("test", "wrong")[::2], (1, "\u26a0 GET /tabs: http status: 401\n"))
        self.assertEqual(self.cli("test", "missing")[::2],
                         (1, "quorvane remote test: no endpoint matched \"missing\"\n"))


if __name__ == "__main__":
    unittest.main()


class RemoteSessions(unittest.TestCase):
    """watch, attach and the file transfers against a second real daemon."""

    def setUp(self):
        self.home, self.remote = home_and_remote(self)
        deadline = time.monotonic() + 10
        self.tabs = []
        while time.monotonic() < deadline and len(self.tabs) != 1:
            self.tabs = self.remote.json("GET", "/tabs")[1]["tabs"]
            time.sleep(0.05)
        self.assertEqual(len(self.tabs), 1)
        run_cli(self.home, "remote", "add", "--label", "lab", "--url", self.remote.url, "--token", self.remote.token)

    def cli(self, *args, cwd=None):
        proc = subprocess.run([os.environ["QV_BINARY"], "remote", *args], env=self.home.env(), cwd=cwd,
                              capture_output=True, timeout=30)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def read_until(self, fd, needle, timeout=10):
        import select
        seen = b""
        deadline = time.monotonic() + timeout
        while needle not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"no {needle!r} in {seen!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        return seen

    def test_attach_types_and_detaches(self):
        import termios
        with ClientOnPty(self.home, "remote", "attach", "lab", "#0") as c:
            self.assertTrue(os.read(c.master, 4096))  # the remote shell's prompt, mirrored
            self.assertNotEqual(termios.tcgetattr(c.slave), c.before, "raw mode while attached")
            os.write(c.master, b"echo h\"\"i\r")
            self.read_until(c.master, b"\nhi")
            os.write(c.master, b"\x11")
            self.assertEqual(c.proc.wait(timeout=10), 0)
            err = c.proc.stderr.read().decode()
            self.assertIn(f"Attached to {self.tabs[0]['name']} (#0, id={self.tabs[0]['id'][:8]}). Ctrl-Q to detach.",
                          err)
            self.assertRegex(err, r"\(detached, last_len=[1-9][0-9]*\)\n$")
            self.assertEqual(termios.tcgetattr(c.slave), c.before, "terminal settings restored")

    def test_attach_to_a_missing_tab_leaves_the_terminal_alone(self):
        import termios
        with ClientOnPty(self.home, "remote", "attach", "lab", "nosuch") as c:
            self.assertEqual(c.proc.wait(timeout=15), 1)
            err = c.proc.stderr.read().decode()
            self.assertTrue(err.endswith("quorvane remote attach: no tab matched \"nosuch\" \u2014 available: " +
                                         self.tabs[0]["name"] + "\n"), err)
            self.assertEqual(termios.tcgetattr(c.slave), c.before)

    def test_watch_prints_the_list_then_output_lines(self):
        proc = spawn([os.environ["QV_BINARY"], "remote", "watch", "lab"], env=self.home.env(),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            lines = [proc.stdout.readline().decode() for _ in range(4)]
            self.assertEqual(lines[0], f"Connecting to lab ({self.remote.url})\u2026\n")
            self.assertEqual(lines[1], "Connected. 1 tab(s) on remote:\n")
            self.assertTrue(lines[2].startswith("  #0   "), lines[2])
            self.assertRegex(lines[3], r"^\[" + re.escape(self.tabs[0]["id"][:8]) + r"\] \+\d+ bytes \(len=\d+\) ")
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=10), 0)
            self.assertTrue(proc.stdout.read().decode().endswith("(interrupted)\n"))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def test_put_then_get_round_trip(self):
        # The first tab's directory is learnt by the daemon's periodic save;
        # until then an upload is refused with "tab has no known cwd".
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.remote.json("GET", "/tabs")[1]["tabs"][0]["cwd"] is None:
            time.sleep(0.05)
        work = os.path.join(self.home.root, "work")
        os.makedirs(work)
        with open(os.path.join(work, "a b.txt"), "wb") as f:
            f.write(b"abc")
        code, out, err = self.cli("put", "lab", "a b.txt", "--tab", "#0", cwd=work)
        self.assertEqual((code, err), (0, ""))
        # The reply's "path" as the daemon gives it.
        self.assertTrue(out.startswith("\u2713 uploaded 3 bytes \u2192 ") and out.endswith("inbox/a b.txt\n"), out)
        self.assertEqual(self.cli("get", "lab", "inbox/a b.txt", "--tab", "#0", "-o", "out.bin", cwd=work),
                         (0, "\u2713 downloaded 3 bytes \u2192 out.bin\n", ""))
        with open(os.path.join(work, "out.bin"), "rb") as f:
            self.assertEqual(f.read(), b"abc")
        code, _, err = self.cli("get", "lab", "inbox/none", "--tab", "#0", cwd=work)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("quorvane remote get: GET /files: http status: 4"), err)
        self.assertFalse(os.path.exists(os.path.join(work, "none")))


class RemoteOverTls(unittest.TestCase):
    """`remote test` over the second daemon's TLS listener with a captured
    pin, a wrong pin, and no pin (normal verification of a self-signed
    certificate)."""

    def setUp(self):
        self.home, self.remote = home_and_remote(self)
        deadline = time.monotonic() + 3
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.remote.tls_port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    self.skipTest("this build's daemon has no TLS listener")
                time.sleep(0.05)
        self.url = f"https://127.0.0.1:{self.remote.tls_port}"

    def cli(self, *args):
        return run_cli(self.home, "remote", *args)

    def test_pinned_unpinned_and_mismatched(self):
        code, live, _ = self.cli("pin-cert", self.url)
        self.assertEqual(code, 0)
        live = live.strip()
        self.assertRegex(live, r"^[0-9a-f]{64}$")
        self.assertEqual(self.cli("add", "--label", "sec", "--url", self.url, "--token", self.remote.token)[1],
                         f"\u2713 added endpoint sec\n  cert pinned: {live}\n")
        code, out, err = self.cli("test", "sec")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("Connected. 1 tab(s) on remote:\n", out)

        pin = "0" * 64
        self.cli("add", "--label", "bad", "--url", self.url, "--token", self.remote.token, "--cert-sha256", pin)
        code, _, err = self.cli("test", "bad")
        self.assertEqual(code, 1)
        self.assertIn(f"certificate pin mismatch for bad: pinned {pin}, live {live} \u2014 run "
                      "`quorvane remote re-pin bad` to accept the new cert", err)

        self.cli("add", "--label", "open", "--url", self.url, "--token", self.remote.token, "--no-pin")
        code, _, err = self.cli("test", "open")
        self.assertEqual(code, 1, "a self-signed certificate does not pass CA verification")
        self.assertTrue(err.startswith("\u26a0 GET /tabs: "), err)

    def test_a_refused_upload_names_its_reason(self):
        # HTTP/2 over TLS: the refusal comes while the body is still being
        # sent, and is what the user sees.
        self.assertEqual(self.cli("add", "--label", "sec", "--url", self.url, "--token", self.remote.token)[0], 0)
        big = os.path.join(self.home.root, "big.bin")
        with open(big, "wb") as f:
            f.truncate(100 * 1024 * 1024 + 1)
        code, out, err = run_cli(self.home, "remote", "put", "sec", big, "--tab", "#0", timeout=120)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "quorvane remote put: POST /files: http status: 413: request body exceeds 100 MiB limit\n")
