"""peek, peers and handoff against a real daemon."""

import os
import unittest

from harness import DaemonTest


class BoardPeersTest(DaemonTest):
    def test_peek_peers_handoff(self):
        d = self.d
        self.wait_for(lambda: len(d.json("GET", "/tabs")[1]["tabs"]) >= 1, timeout=10, what="the first tab")
        tab = d.json("GET", "/tabs")[1]["tabs"][0]
        self.assertEqual(d.cli("peek", "nosuch"), (1, "", "peek: no tab matches nosuch\n"))
        self.assertEqual(d.cli("peers"), (0, "(no Claude tabs)\n", ""))
        code, out, _ = d.cli("peers", "--all")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(f"[0] {tab['name']} \u00b7 "), out)

        d.request("POST", "/tabs/0/input", body="echo peek-marker-$((6*7))\n")
        self.wait_for(lambda: "peek-marker-42" in d.cli("peek", "0", "--lines", "5")[1], timeout=10,
                      what="the marker in peek")

        tab = self.wait_for(lambda: [t for t in d.json("GET", "/tabs")[1]["tabs"] if t.get("cwd")], timeout=10,
                            what="the tab's cwd")[0]
        src = os.path.join(d.home.root, "n.txt")
        with open(src, "wb") as f:
            f.write(b"handed bytes\n")
        target = os.path.join(tab["cwd"], "inbox", "n.txt")
        self.assertEqual(d.cli("handoff", src, "0"), (0, f"handed {src} \u2192 {target} ({tab['name']})\n", ""))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"handed bytes\n")
        self.assertEqual(d.cli("handoff", ".", "0"), (1, "", "handoff: . is not a readable file\n"))


    def test_dispatch_new_and_wait(self):
        d = self.d
        self.assertEqual(d.cli("dispatch"), (2, "", "dispatch: pass exactly one of --to <tab> or --new (see --help)\n"))
        code, out, err = d.cli("dispatch", "--new", "--help")
        self.assertEqual(code, 0)
        self.assertTrue(err.startswith("usage: quorvane dispatch (--to <tab> | --new) <prompt> [options]\n"), err)
        code, out, err = d.cli("dispatch", "--new", "--name", "worker", "--cmd", "echo", "it's done", "--wait",
                               "--quiet", "2", "--timeout", "30", timeout=60)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^\u2713 created tab [0-9a-f-]{36}$")
        self.assertEqual(lines[1], "\u2192 launched: echo 'it'\\''s done'")
        self.assertTrue(lines[2].startswith("\u23f3 waiting for tab "), lines[2])
        self.assertIn("it's done", out.split("===== report from tab", 1)[1])
        self.assertTrue(out.endswith("===== end report =====\n"), out)
        names = [t["name"] for t in d.json("GET", "/tabs")[1]["tabs"]]
        self.assertIn("worker", names)


if __name__ == "__main__":
    unittest.main()
