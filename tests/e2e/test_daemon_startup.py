"""Start-up settings: log lines of the preferences, the relay clean-up, a
read-only daemon's token, and the executable's own name, which decides
nothing."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import CLI_BOUND, HIDE_NFT, Daemon, Home, binary_path

LOG_ENV = {"QUORVANE_LOG": "info"}
HALF_TLS = "API/TLS: api_tls_cert_path and api_tls_key_path must both be set; using self-signed"
RELAY_WARNING = (
    "relay: preferences held both the egress role and a relay target; the target wins \u2014 "
    "clearing the egress flag on disk"
)
ENDPOINT = {
    "id": "11111111-2222-4333-8444-555555555555",
    "label": "relay-host",
    "url": "https://relay.example//",
    "token": "",
    "cert_sha256": "",
}


def stop(d):
    """SIGTERM, then the exit status and the log; the home is kept."""
    d.signal(signal.SIGTERM)
    code = d.wait_exit(timeout=7)
    return code, d.log()


class StartupLines(unittest.TestCase):
    def test_clear_env_count_and_half_tls_pair(self):
        d = Daemon(
            env=LOG_ENV,
            prefs={"clear_env": True, "clear_env_vars": {"A": "1", "B": "2"}, "api_tls_key_path": "/nowhere/key"},
        )
        self.addCleanup(d.stop)
        d.wait_ready()
        code, log = stop(d)
        self.assertEqual(code, 0)
        self.assertIn(
            "clear_env: tabs spawn with a cleared environment (minimal allowlist + 2 user var(s))", log
        )
        self.assertEqual(log.count(HALF_TLS), 1)

    def test_relay_target_clears_stored_egress_role(self):
        d = Daemon(
            env=LOG_ENV,
            prefs={"remote_endpoints": [ENDPOINT], "relay_endpoint_id": ENDPOINT["id"], "relay_egress": True},
        )
        self.addCleanup(d.stop)
        d.wait_ready()
        code, log = stop(d)
        self.assertEqual(code, 0)
        self.assertEqual(log.count(RELAY_WARNING), 1)
        with open(os.path.join(d.home.config_dir, "preferences.json")) as f:
            prefs = json.load(f)
        self.assertNotIn("relay_egress", prefs)
        self.assertEqual(prefs["relay_endpoint_id"], ENDPOINT["id"])


class ApiUrl(unittest.TestCase):
    def test_api_url_is_replaced_never_written_in_place(self):
        # api.url shares its file with a witness: a write in place would show
        # in the witness (and a reader could see the file empty for a moment);
        # a file renamed onto the name leaves the witness as it was.
        home = Home()
        self.addCleanup(home.cleanup)
        os.makedirs(home.state_dir)
        url_file = os.path.join(home.state_dir, "api.url")
        with open(url_file, "w") as f:
            f.write("http://127.0.0.1:1")
        witness = os.path.join(home.root, "witness")
        os.link(url_file, witness)
        d = Daemon(home=home)
        self.addCleanup(d.stop)
        d.wait_ready()
        deadline = time.monotonic() + 10  # the port is bound just before api.url is written
        while time.monotonic() < deadline:
            with open(url_file) as f:
                if f.read() == d.url:
                    break
            time.sleep(0.05)
        with open(url_file) as f:
            self.assertEqual(f.read(), d.url)
        with open(witness) as f:
            self.assertEqual(f.read(), "http://127.0.0.1:1")
        self.assertEqual(os.listdir(home.state_dir).count("api.url"), 1)
        # Only api.url's own temporaries count: other state files (the
        # self-signed TLS key) may be in the middle of their own write.
        self.assertFalse([n for n in os.listdir(home.state_dir) if n.startswith(".api.url.") and n.endswith(".tmp")])


class ProgramName(unittest.TestCase):
    """The executable run under another name is still the daemon and the
    command line: here the name the folder worker's processes carry, through
    a link of that name found on PATH (so that argv[0] is the bare name, as
    a shell gives it)."""

    NAME = "quorvane-boxes"

    def setUp(self):
        bin_dir = tempfile.mkdtemp(prefix="qv-e2e-name-")
        self.addCleanup(shutil.rmtree, bin_dir, ignore_errors=True)
        os.symlink(binary_path(), os.path.join(bin_dir, self.NAME))
        self.path = bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    def test_with_no_subcommand_it_is_the_daemon(self):
        d = Daemon(env={"PATH": self.path},
                   wrapper=(*HIDE_NFT, "/bin/sh", "-c", f'shift; exec {self.NAME} "$@"', "sh"))
        self.addCleanup(d.stop)
        d.wait_ready()
        with open(f"/proc/{d.proc.pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[0], self.NAME.encode())
        status, _, _ = d.request("GET", "/tabs")
        self.assertEqual(status, 200)
        code, _ = stop(d)
        self.assertEqual(code, 0)

    def test_a_flag_gets_the_grammars_answer(self):
        home = Home()
        self.addCleanup(home.cleanup)
        proc = subprocess.run([self.NAME, "--version"], env=home.env({"PATH": self.path}),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=CLI_BOUND)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout, subprocess.run([binary_path(), "--version"], capture_output=True,
                                                     timeout=CLI_BOUND).stdout)


class ReadOnly(unittest.TestCase):
    def test_read_only_creates_the_token_but_takes_no_lock(self):
        home = Home()
        self.addCleanup(home.cleanup)
        d = Daemon(home=home, args=("--read-only",), env=LOG_ENV)
        self.addCleanup(d.stop)
        d.wait_ready()
        code, _ = stop(d)
        self.assertEqual(code, 0)
        token_path = os.path.join(home.state_dir, "api.token")
        self.assertEqual(os.stat(token_path).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(os.path.join(home.state_dir, "quorvane.lock")))

    def test_existing_upper_case_token_is_kept(self):
        home = Home()
        self.addCleanup(home.cleanup)
        os.makedirs(home.state_dir)
        token = "0123456789ABCDEF0123456789ABCDEF"
        with open(os.path.join(home.state_dir, "api.token"), "w") as f:
            f.write(token + "\n")
        d = Daemon(home=home)
        self.addCleanup(d.stop)
        d.wait_ready()
        # The token keeps its case (a query value is compared as given).
        status, _, _ = d.request("GET", f"/tabs?token={token}", token=False)
        self.assertEqual(status, 200)
        status, _, _ = d.request("GET", f"/tabs?token={token.lower()}", token=False)
        self.assertEqual(status, 401)
        with open(os.path.join(home.state_dir, "api.token")) as f:
            self.assertEqual(f.read(), token + "\n")
        # The bearer header keeps the token's case too, so client commands work.
        status, _, _ = d.request("GET", "/tabs")
        self.assertEqual(status, 200)
        code, out, err = d.cli("tabs")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("IDX", out)


if __name__ == "__main__":
    unittest.main()
