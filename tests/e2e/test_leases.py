"""Leases on the real daemon: the replies, claims.json, fences that never go
back across a restart or a kill right after a grant, and one winner among
parallel requests for one key."""

import json
import os
import signal
import threading
import unittest

from harness import Daemon, Home


class LeaseTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.d = Daemon(home=self.home).wait_ready()

    def tearDown(self):
        self.d.stop()
        self.home.cleanup()

    def claims_file(self):
        with open(os.path.join(self.home.state_dir, "claims.json")) as f:
            return f.read()

    def test_grant_refuse_release_and_the_file(self):
        status, body = self.d.json("POST", "/claims", {"key": "a", "holder": "h"})
        self.assertEqual(status, 200)
        self.assertEqual(list(body), ["claim", "granted", "now_ms"])
        c = body["claim"]
        self.assertEqual((c["fence"], c["holder"], c["key"], c["granted_ms"]), (1, "h", "a", body["now_ms"]))
        self.assertEqual(c["expires_ms"] - c["granted_ms"], 300000)
        status, other = self.d.json("POST", "/claims", {"key": "a", "holder": "other"})
        self.assertEqual((status, other["granted"], other["claim"]), (409, False, c))
        _, listed = self.d.json("GET", "/claims")
        self.assertEqual(listed["claims"], [c])
        self.assertEqual(self.d.json("POST", "/claims", {"key": "b", "holder": "h"})[0], 200)
        self.assertEqual(self.d.json("POST", "/claims/release", {"key": "a ", "holder": "h"}),
                         (200, {"released": True}))
        self.assertEqual(self.d.json("POST", "/claims/release", {"key": "b", "holder": "h"}),
                         (200, {"released": True}))
        self.assertEqual(self.claims_file(), '{"claims":{},"next_fence":2}')
        self.assertEqual(self.d.json("POST", "/claims", "[]"),
                         (400, {"error": "expected {\"key\":\"\u2026\",\"holder\":\"\u2026\",\"ttl_ms\":\u2026}"}))
        self.assertEqual(self.d.json("POST", "/claims", {"key": "", "holder": ""}), (400, {"error": "key is empty"}))

    def test_fences_never_go_back(self):
        fences = [self.d.json("POST", "/claims", {"key": f"k{i}", "holder": "h"})[1]["claim"]["fence"]
                  for i in range(3)]
        self.assertEqual(fences, [1, 2, 3])
        self.d.stop()
        self.d = Daemon(home=self.home).wait_ready()
        granted = self.d.json("POST", "/claims", {"key": "k9", "holder": "h"})[1]["claim"]
        self.assertEqual(granted["fence"], 4)
        self.assertEqual(len(self.d.json("GET", "/claims")[1]["claims"]), 4)
        # Killed right after a grant was answered: the grant was already on disk.
        self.d.signal(signal.SIGKILL)
        self.d.wait_exit()
        self.d.stop()
        self.d = Daemon(home=self.home).wait_ready()
        self.assertEqual(self.d.json("POST", "/claims", {"key": "k10", "holder": "h"})[1]["claim"]["fence"], 5)

    def test_parallel_requests_for_one_key_have_one_winner(self):
        results = []
        lock = threading.Lock()

        def ask(i):
            status, body = self.d.json("POST", "/claims", {"key": "task:t1", "holder": f"agent{i}"})
            with lock:
                results.append((status, body))

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(s for s, _ in results)
        self.assertEqual(statuses, [200] + [409] * 15)
        winner = [b["claim"] for s, b in results if s == 200][0]
        for s, b in results:
            self.assertEqual(b["claim"], winner)
        self.assertEqual(json.loads(self.claims_file())["next_fence"], 1)


if __name__ == "__main__":
    unittest.main()
