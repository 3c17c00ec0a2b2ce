"""The blackboard through the real binary: the note, notes and prune commands
in a private home without a daemon, the two blackboard routes of a real
daemon, and writers racing a compaction."""

import json
import os
import re
import subprocess
import threading
import time
import unittest

from harness import Daemon, Home, binary_path, run_cli


def board_path(home):
    return os.path.join(home.state_dir, "blackboard.jsonl")


def write_board(home, text):
    os.makedirs(home.state_dir, exist_ok=True)
    with open(board_path(home), "w", newline="") as f:
        f.write(text)


def read_lines(home):
    with open(board_path(home)) as f:
        return [json.loads(line) for line in f.read().splitlines() if line.strip()]


class BoardCommandsTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_note_writes_one_line_with_the_origin(self):
        code, out, err = run_cli(self.home, "note", "--topic", "build", "--from", "alice", "ok")
        self.assertEqual((code, out, err), (0, "", ""))
        with open(os.path.join(self.home.state_dir, "origin"), "rb") as f:
            suffix = f.read()
        self.assertRegex(suffix.decode(), r"\A[0-9a-f]{8}\Z")
        with open("/etc/hostname") as f:
            hostname = f.read().strip() or "host"
        origin = f"{hostname}-{suffix.decode()}"
        with open(board_path(self.home)) as f:
            text = f.read()
        m = re.fullmatch(
            r'\{"ts":(\d+),"from":"alice","topic":"build","msg":"ok","id":"(.+)-([0-9a-f]+)-8dbe30e9ce7396b5",'
            r'"origin":"(.+)"\}\n', text)
        self.assertIsNotNone(m, text)
        self.assertEqual(m.group(2), origin)
        self.assertEqual(m.group(4), origin)
        self.assertEqual(int(m.group(3), 16), int(m.group(1)))

    def test_note_guard_keeps_a_hyphen_message(self):
        self.assertEqual(run_cli(self.home, "note", "--", "--from")[0], 0)
        self.assertEqual(run_cli(self.home, "notes"), (0, "#0 --from\n", ""))

    def test_notes_reads_what_it_can(self):
        write_board(self.home,
                    '{"ts":7,"msg":"hi"}\r\n\n   \n{}\n{"ts":1,"msg":"a","msg":"b"}\n'
                    '{"ts":1,"msg":"a","kind":"bogus"}\n'
                    '{"ts":10,"msg":"x","topic":"t","from":"bo","extra":[1,{"y":2}]}')
        self.assertEqual(run_cli(self.home, "notes"), (0, "#0 hi\n#1 [t] bo: x\n", ""))
        self.assertEqual(run_cli(self.home, "notes", "--topic", "zz"), (0, "(no notes)\n", ""))
        self.assertEqual(run_cli(self.home, "notes", "--since", "-1")[0], 2)

    def test_no_board_lists_nothing_and_creates_nothing(self):
        self.assertEqual(run_cli(self.home, "notes"), (0, "(no notes)\n", ""))
        self.assertEqual(run_cli(self.home, "prune"), (0, "(the board is empty)\n", ""))
        self.assertFalse(os.path.exists(self.home.state_dir))

    def test_prune_drops_a_finished_task(self):
        write_board(self.home,
                    '{"ts":100,"msg":"Fix","kind":"announce","task":"t1","id":"a"}\n'
                    '{"ts":101,"msg":"ok","kind":"done","task":"t1","id":"b"}\n'
                    '{"ts":50,"msg":"gossip"}\n')
        code, out, _ = run_cli(self.home, "prune", "--dry-run")
        self.assertEqual((code, out), (0, "would drop 2 of 3 entries, covering 1 finished task(s):\n  t1\n"))
        code, out, err = run_cli(self.home, "prune")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "pruned 2 of 3 entries (1 finished task(s)); 1 kept\n"
                              "note: peers that still hold these entries will re-send them on the next gossip round\n")
        self.assertEqual([e["msg"] for e in read_lines(self.home)], ["gossip"])
        self.assertFalse(os.path.exists(board_path(self.home) + ".compacting"))
        self.assertFalse(os.path.exists(os.path.join(self.home.state_dir, "blackboard.jsonl.compacting")))
        self.assertEqual(run_cli(self.home, "prune", "--older-than", "x")[0], 2)


class BlackboardRoutesTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon().wait_ready()

    def tearDown(self):
        self.d.stop()

    def test_merge_and_read(self):
        batch = {"entries": [{"ts": 1, "msg": "hi", "id": "n1"}, {"ts": "x", "msg": "bad", "id": "n2"},
                             {"ts": 2, "msg": "noid"}]}
        self.assertEqual(self.d.json("POST", "/blackboard", batch), (200, {"merged": 1, "received": 2}))
        self.assertEqual(self.d.json("POST", "/blackboard", batch), (200, {"merged": 0, "received": 2}))
        status, _, body = self.d.request("GET", "/blackboard")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b'{"entries":[{"id":"n1","msg":"hi","ts":1}],"next":1,"origin":"'), body)
        self.assertEqual(self.d.json("GET", "/blackboard?since=1")[1]["entries"], [])

    def test_a_torn_multi_byte_tail_hides_nothing(self):
        # A note cut inside a two-byte character at the end of the board.
        os.makedirs(self.d.home.state_dir, exist_ok=True)
        with open(board_path(self.d.home), "wb") as f:
            f.write(b'{"ts":1,"msg":"one","id":"n1"}\n{"ts":2,"msg":"two","id":"n2"}\n{"ts":3,"msg":"torn \xc3')
        status, doc = self.d.json("GET", "/blackboard")
        self.assertEqual(status, 200)
        self.assertEqual([e["id"] for e in doc["entries"]], ["n1", "n2"])
        known = {"entries": [{"ts": 1, "msg": "one", "id": "n1"}, {"ts": 2, "msg": "two", "id": "n2"}]}
        for _ in range(2):
            self.assertEqual(self.d.json("POST", "/blackboard", known), (200, {"merged": 0, "received": 2}))
        with open(board_path(self.d.home), "rb") as f:
            self.assertEqual(f.read().count(b'"id":"n1"'), 1)
        self.assertEqual(run_cli(self.d.home, "notes"), (0, "#0 one\n#1 two\n", ""))

    def test_refusals_change_nothing(self):
        big = {"entries": [{"ts": 1, "msg": "m", "id": f"i{i}"} for i in range(5001)]}
        self.assertEqual(self.d.json("POST", "/blackboard", big),
                         (413, {"error": "batch larger than 5000 entries"}))
        for body in ('{"entries":{}}', ""):
            self.assertEqual(self.d.json("POST", "/blackboard", body),
                             (400, {"error": "expected {\"entries\":[\u2026]}"}))
        self.assertFalse(os.path.exists(board_path(self.d.home)))

    def test_the_peer_token_opens_both_routes(self):
        # The daemon makes its peer token when a request first needs it.
        self.d.request("GET", "/blackboard", headers={"Authorization": "Bearer not-a-token"}, token=False)
        with open(os.path.join(self.d.home.state_dir, "remote.token")) as f:
            peer = f.read().strip()
        h = {"Authorization": f"Bearer {peer}"}
        status, _, _ = self.d.request("POST", "/blackboard", {"entries": [{"ts": 1, "msg": "p", "id": "p1"}]},
                                      headers=h, token=False)
        self.assertEqual(status, 200)
        status, _, body = self.d.request("GET", "/blackboard", headers=h, token=False)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["entries"], [{"id": "p1", "msg": "p", "ts": 1}])


class WritersRaceCompactionTest(unittest.TestCase):
    """Notes and merged batches land while prune rewrites a large board:
    nothing appended is lost and no id is written twice."""

    def test_nothing_lost_no_id_twice(self):
        d = Daemon().wait_ready()
        try:
            lines = []
            for i in range(20000):
                lines.append(json.dumps({"ts": 100, "msg": "x", "kind": "bid", "task": f"old{i % 500}",
                                         "from": f"a{i}", "id": f"old-{i}"}, separators=(",", ":")))
            for t in range(500):
                lines.append(json.dumps({"ts": 101, "msg": "done", "kind": "done", "task": f"old{t}",
                                         "id": f"done-{t}"}, separators=(",", ":")))
            lines.append('{"ts":5,"msg":"keep me","id":"keep"}')
            write_board(d.home, "\n".join(lines) + "\n")

            errors = []

            def post_batches(worker):
                for b in range(4):
                    entries = [{"ts": 200, "msg": "m", "id": f"w{worker}-b{b}-{i}"} for i in range(150)]
                    # Every batch twice: the second adds nothing.
                    for _ in range(2):
                        status, _, body = d.request("POST", "/blackboard", {"entries": entries})
                        if status != 200:
                            errors.append((status, body))

            env = d.home.env()
            pruner = subprocess.Popen([binary_path(), "prune"], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
            notes = [subprocess.Popen([binary_path(), "note", "--from", f"n{i}", f"message {i}"], env=env)
                     for i in range(12)]
            posters = [threading.Thread(target=post_batches, args=(w,)) for w in range(3)]
            for t in posters:
                t.start()
            for t in posters:
                t.join()
            for p in notes:
                self.assertEqual(p.wait(timeout=30), 0)
            out, err = pruner.communicate(timeout=60)
            self.assertEqual(pruner.returncode, 0, err)
            self.assertEqual(errors, [])

            entries = read_lines(d.home)
            ids = [e["id"] for e in entries]
            self.assertEqual(len(ids), len(set(ids)), "an id was written twice")
            self.assertIn("keep", ids)
            self.assertFalse([i for i in ids if i.startswith("old-") or i.startswith("done-")])
            self.assertEqual(sorted(e["msg"] for e in entries if e.get("from", "").startswith("n")),
                             sorted(f"message {i}" for i in range(12)))
            posted = {i for i in ids if i.startswith("w")}
            self.assertEqual(len(posted), 3 * 4 * 150)
        finally:
            d.stop()


if __name__ == "__main__":
    unittest.main()
