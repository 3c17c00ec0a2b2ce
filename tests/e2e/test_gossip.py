"""Gossip, the federation directory and the fleet graph between real daemons,
each in its own private home on free loopback ports."""

import json
import math
import os
import re
import time
import unittest

from harness import Daemon, Home, RefusedPort, run_cli


def endpoint(eid, label, daemon, token=None):
    return {"id": eid, "label": label, "url": daemon.url, "token": token or daemon.token, "cert_sha256": ""}


def set_endpoints(daemon, endpoints):
    path = os.path.join(daemon.home.config_dir, "preferences.json")
    with open(path) as f:
        prefs = json.load(f)
    prefs["remote_endpoints"] = endpoints
    daemon.home.write_preferences(prefs)


def origin_of(daemon):
    return daemon.json("GET", "/blackboard")[1]["origin"]


def notes(daemon):
    return sorted(e["msg"] for e in daemon.json("GET", "/blackboard")[1]["entries"])


class GossipTest(unittest.TestCase):
    def setUp(self):
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()

    def start(self, peer_token=None):
        home = Home()
        if peer_token:
            os.makedirs(home.state_dir, exist_ok=True)
            fd = os.open(os.path.join(home.state_dir, "remote.token"), os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, peer_token.encode())
            os.close(fd)
        d = Daemon(home=home)
        d.own_home = True
        self.daemons.append(d)
        return d.wait_ready()

    def test_no_endpoints(self):
        home = Home()
        try:
            self.assertEqual(run_cli(home, "gossip"),
                             (0, "(no remotes configured \u2014 `quorvane remote add \u2026` first)\n", ""))
            self.assertEqual(run_cli(home, "gossip", "--peer", "nope"),
                             (1, "", "gossip: no endpoint matching nope\n"))
        finally:
            home.cleanup()

    def test_exchange_directory_and_repeat(self):
        a, b = self.start(), self.start()
        self.assertEqual(a.cli("note", "from a")[0], 0)
        self.assertEqual(b.cli("note", "from b")[0], 0)
        set_endpoints(a, [endpoint("e1", "lab", b)])
        ob = origin_of(b)
        self.assertEqual(a.cli("gossip"), (0, f"lab ({ob}): pulled 1 pushed 1\n", ""))
        self.assertEqual(notes(a), ["from a", "from b"])
        self.assertEqual(notes(b), ["from a", "from b"])
        fed = os.path.join(a.home.state_dir, "federation.json")
        with open(fed) as f:
            self.assertEqual(f.read(), json.dumps({"members": {ob: "e1"}}, separators=(",", ":")))
        mtime = os.stat(fed).st_mtime_ns
        self.assertEqual(a.cli("gossip"), (0, f"lab ({ob}): pulled 0 pushed 0\n", ""))
        self.assertEqual(os.stat(fed).st_mtime_ns, mtime)
        self.assertEqual(a.cli("gossip", "--quiet"), (0, "", ""))

        # The fleet graph shows the learned peer.
        status, headers, body = a.request("GET", "/fleet")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("access-control-allow-origin"), "*")
        graph = json.loads(body)
        self.assertIn({"id": f"host:{ob}", "kind": "host", "label": ob, "status": "peer"}, graph["nodes"])
        self.assertIn({"from": f"host:{origin_of(a)}", "to": f"host:{ob}", "kind": "peer"}, graph["edges"])

        down = RefusedPort()
        self.addCleanup(down.close)
        set_endpoints(a, [{**endpoint("e1", "lab", b), "url": f"http://127.0.0.1:{down.port}"}])
        code, out, _ = a.cli("gossip", "--quiet")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("lab: ") and out.count("\n") == 1, out)

    def test_spread_peer_token_and_remote_lease(self):
        a, b, c = self.start(), self.start(peer_token="peer-secret-b"), self.start()
        set_endpoints(a, [endpoint("to-b", "b", b, token="peer-secret-b")])
        set_endpoints(b, [endpoint("to-c", "c", c)])
        a.cli("note", "spread me")
        self.assertEqual(a.cli("gossip")[0], 0)
        self.assertEqual(b.cli("gossip")[0], 0)
        self.assertIn("spread me", notes(c))

        # A task announced on B is leased at B by a take on A.
        b.cli("announce", "t1", "Remote job")
        self.assertEqual(a.cli("gossip", "--pull-only")[0], 0)
        set_endpoints(a, [endpoint("to-b", "b", b)])  # leases need B's master token
        alice = {"QUORVANE_AGENT": "alice"}
        code, out, err = a.cli("take", env=alice)
        self.assertEqual(code, 0, err)
        self.assertIn(origin_of(b), out)
        self.assertEqual([(x["key"], x["holder"]) for x in b.json("GET", "/claims")[1]["claims"]],
                         [("task:t1", "alice")])
        self.assertEqual(a.json("GET", "/claims")[1]["claims"], [])
        self.assertEqual(a.cli("done", "t1", env=alice)[0], 0)
        self.assertEqual(b.json("GET", "/claims")[1]["claims"], [])


class FleetTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon().wait_ready()

    def tearDown(self):
        self.d.stop()

    def test_fleet_graph_and_command(self):
        d = self.d
        self.assertEqual(d.cli("fleet"),
                         (0, "(nobody is working on anything \u2014 `quorvane tasks` for the board)\n", ""))
        status, headers, body = d.request("GET", "/fleet")
        self.assertEqual(status, 200)
        graph = json.loads(body)
        self.assertEqual(body, json.dumps(graph, separators=(",", ":"), ensure_ascii=False).encode())
        origin = origin_of(d)
        self.assertEqual(graph["nodes"][0], {"id": f"host:{origin}", "kind": "host", "label": origin, "status": "self"})
        runs_on = [e for e in graph["edges"] if e["kind"] == "runs_on"]
        self.assertEqual(len(runs_on), len(d.json("GET", "/tabs")[1]["tabs"]))
        self.assertEqual(d.cli("fleet", "--json"), (0, body.decode() + "\n", ""))

        d.cli("announce", "t1", "Fix the build")
        d.cli("award", "t1", "--to", "alice")
        granted = time.monotonic()
        self.assertEqual(d.json("POST", "/claims", {"key": "task:t1", "holder": "alice", "ttl_ms": 60000})[0], 200)
        code, out, _ = d.cli("fleet")
        elapsed = time.monotonic() - granted
        self.assertEqual(code, 0)
        m = re.fullmatch(r"alice \u2192 Fix the build  \[lease (\d+)s left\]\n", out)
        self.assertIsNotNone(m, out)
        # What is left of the 60 s lease: at most 60 s, and no less than
        # what the time spent since the grant leaves (the figure is whole
        # seconds, cut down).
        self.assertLessEqual(int(m.group(1)), 60)
        self.assertGreaterEqual(int(m.group(1)), 60 - math.ceil(elapsed) - 1)
        d.json("POST", "/claims/release", {"key": "task:t1", "holder": "alice"})
        self.assertEqual(d.json("POST", "/claims", {"key": "task:t1", "holder": "bob"})[0], 200)
        self.assertEqual(d.cli("fleet"), (0, "alice \u2192 Fix the build  [NO LEASE]\n", ""))


if __name__ == "__main__":
    unittest.main()
