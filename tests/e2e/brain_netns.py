#!/usr/bin/env python3
"""Run inside a private network and mount namespace (lo up, /etc/hosts
naming connectivitycheck.gstatic.com as 127.0.0.1) by test_brain: a daemon
with a claude tab frozen on an upstream capacity error, and `brain` watching
it. Offline first (nothing answers the probes); once the suppressed line is
seen, a stub on port 80 answers 204 and the nudge goes out. Prints what it
saw as one JSON object."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from harness import Daemon, binary_path, spawn


class Stub(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Stub.hits.append((time.monotonic(), self.path))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def wait(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def main():
    out = {"lines": [], "errors": []}
    d = Daemon().wait_ready()
    brain = None
    try:
        tab = wait(lambda: (d.json("GET", "/tabs")[1].get("tabs") or [None])[0], 10, "the first tab")
        tmp = tempfile.mkdtemp(prefix="qv-brain-", dir=d.home.root)
        claude = os.path.join(tmp, "claude")
        os.symlink("/bin/sleep", claude)
        cmd = f"printf '\\n%s\\n' '529 Overloaded'; exec {claude} 600\n"
        d.request("POST", "/tabs/0/input", body=cmd.encode())
        body = {"state": "thinking", "agentKind": "claude", "sessionId": "s1"}
        d.json("POST", f"/tabs/by-id/{tab['id']}/status", body=body)
        wait(lambda: d.json("GET", "/tabs")[1]["tabs"][0].get("agent_session_id") == "s1", 10, "the session")

        env = d.home.env({"QUORVANE_API_URL": d.url, "QUORVANE_API_TOKEN": d.token})
        brain = spawn([binary_path(), "brain", "--interval", "1"], env=env, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE)

        def pump(stream, into):
            for raw in stream:
                into.append(raw.decode("utf-8", "replace"))
        threading.Thread(target=pump, args=(brain.stdout, out["lines"]), daemon=True).start()
        threading.Thread(target=pump, args=(brain.stderr, out["errors"]), daemon=True).start()

        wait(lambda: any("suppressed" in l for l in out["lines"]), 45, "the suppressed line")
        server = http.server.HTTPServer(("127.0.0.1", 80), Stub)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        online_at = time.monotonic()
        wait(lambda: any("sent" in l for l in out["lines"]), 30, "the nudge")
        time.sleep(3)  # a few more ticks on the same frozen screen
        out["probe_hits"] = [p for _, p in Stub.hits]
        out["first_hit_after"] = Stub.hits[0][0] - online_at if Stub.hits else None
        server.shutdown()
    except Exception as e:  # reported to the test, never a traceback only
        out["error"] = repr(e)
    finally:
        if brain:
            brain.kill()
            brain.wait()
        out["daemon_log_tail"] = d.log()[-2000:]
        d.stop()
    print(json.dumps(out))


if __name__ == "__main__":
    sys.exit(main())
