"""A name's files belong to one tab at a time. Sequences of renames, closes
and new tabs driven through the API, each ended once by a kill (SIGKILL)
and once by a clean stop: after the restart every tab is listed under the
name it was last given, no two listed tabs share files, and each finds its
own saved text (and counters) in its files and in its replay. The
sequences: a rename onto a held name, then a close and a new tab (which
never takes the name the waiting tab's files are under); a set-aside file a
failed final rename left, then later renames of the names it lay under; a
closed tab's folder in the way of a rename; two live tabs under one name; a
stop after the list naming a renamed tab landed, before its text could take
that name (nor can at the next start), then a new tab under the old name."""

import base64
import json
import os
import signal
import unittest
import uuid
import zlib

import test_ws_stream as wsc
from harness import Daemon, Home, HomeTest, wait_until
from test_persistence import file_key

# Generous bounds on conditions, never measures.
BOUND = 60


def per_tab(home, kind, name):
    return os.path.join(home.state_dir, f"{kind}_tab-{file_key(name)}.json")


class NameFiles(HomeTest):
    def round(self, ending):
        """A fresh home and model for one round of a sequence."""
        self.addCleanup(self.home.cleanup)  # the one before
        self.home = Home()
        self.ending = ending
        self.ids = {}     # label -> tab id
        self.want = {}    # tab id -> the name it was last given
        self.own = {}     # tab id -> texts its saved text holds
        self.tokens = {}  # tab id -> its agent counters, where it has some
        self.marks = 0
        self.d = None

    def seed(self, tabs):
        """Saved tabs (label, name), each with a text and counters of its
        own."""
        os.makedirs(self.home.state_dir, exist_ok=True)
        listed = []
        for i, (label, name) in enumerate(tabs):
            tab_id = str(uuid.uuid4())
            self.ids[label] = tab_id
            self.want[tab_id] = name
            self.own[tab_id] = [f"own-text-of-{label}"]
            self.tokens[tab_id] = {"input": 100 + i, "output": 200 + i}
            listed.append({"id": tab_id, "name": name, "cwd": None})
            with open(per_tab(self.home, "output", name), "w") as f:
                json.dump(self.own[tab_id][0] + "\n", f)
            with open(per_tab(self.home, "tokens", name), "w") as f:
                f.write(json.dumps(self.tokens[tab_id], separators=(",", ":")))
        self.home.write_saved_tabs({"tabs": listed, "active": 0})

    def start(self):
        self.d = Daemon(home=self.home, env={"QUORVANE_LOG": "warn"}).wait_ready()
        self.daemons.append(self.d)
        wait_until(lambda: {t["id"] for t in self.tabs()} == set(self.want), BOUND, "the saved tabs", self.d.log)
        # The list names each shell's folder once a save has seen it: from
        # then on only what the sequence does changes it.
        wait_until(lambda: all(t.get("cwd") for t in self.list_doc()["tabs"]), BOUND, "the folders listed",
                   self.d.log)

    def list_doc(self):
        with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json")) as f:
            return json.load(f)

    def tabs(self):
        status, body = self.d.json("GET", "/tabs", timeout=30)
        return body.get("tabs", []) if status == 200 else []

    def index_of(self, label):
        return [t["id"] for t in self.tabs()].index(self.ids[label])

    def listed(self):
        """The list on disk: tab id -> (name, the name its files are under)."""
        return {t["id"]: (t["name"], t.get("files_name", t["name"])) for t in self.list_doc()["tabs"]}

    def saved_text(self, tab_id):
        files = self.listed().get(tab_id, (None, None))[1]
        try:
            with open(per_tab(self.home, "output", files)) as f:
                return json.load(f)
        except (OSError, ValueError, TypeError):
            return ""

    def rename(self, label, name):
        status, _, body = self.d.request("POST", f"/tabs/{self.index_of(label)}/rename",
                                         body=json.dumps({"name": name}))
        self.assertEqual(status, 200, body)
        self.want[self.ids[label]] = name

    def close(self, label):
        tab_id = self.ids.pop(label)
        self.assertEqual(self.d.request("DELETE", f"/tabs/{[t['id'] for t in self.tabs()].index(tab_id)}")[0], 200)
        for model in (self.want, self.own, self.tokens):
            model.pop(tab_id, None)
        wait_until(lambda: tab_id not in {t["id"] for t in self.tabs()}, BOUND, "the close", self.d.log)

    def add(self, label):
        before = {t["id"] for t in self.tabs()}
        self.assertEqual(self.d.json("POST", "/tabs", {"cwd": self.home.home})[0], 200)
        new = wait_until(lambda: [t for t in self.tabs() if t["id"] not in before], BOUND, "the new tab", self.d.log)
        self.ids[label] = new[0]["id"]
        self.want[new[0]["id"]] = new[0]["name"]
        self.own[new[0]["id"]] = []
        return new[0]["name"]

    def mark(self, label):
        """Prints a text of the tab's own and waits until it is saved."""
        self.marks += 1
        tab_id = self.ids[label]
        status = self.d.request("POST", f"/tabs/{self.index_of(label)}/input",
                                body=f"echo own-$((1000+{self.marks}))\n".encode())[0]
        self.assertEqual(status, 200)
        mark = f"own-{1000 + self.marks}"
        self.own[tab_id].append(mark)
        wait_until(lambda: mark in self.saved_text(tab_id), BOUND, f"{label}'s text saved", self.d.log)

    def settled(self):
        """The list on disk names every tab as it was last named."""
        wait_until(lambda: {i: n for i, (n, _) in self.listed().items()} == self.want, BOUND,
                   "the list on disk", self.d.log)

    def end(self):
        self.settled()
        if self.ending == "kill":
            self.d.signal(signal.SIGKILL)
            self.d.wait_exit(timeout=30)
        else:
            self.d.signal(signal.SIGTERM)
            self.assertEqual(self.d.wait_exit(timeout=60), 0)
        self.d.stop()

    def check_every_tab(self, what):
        """After a restart: every tab under its last name, on files of its
        own, each with its own text there and in its replay."""
        when = f"{what}, then a {self.ending}"
        self.start()
        listed = self.listed()
        self.assertEqual({i: n for i, (n, _) in listed.items()}, self.want, when)
        self.assertEqual({t["id"]: t["name"] for t in self.tabs()}, self.want, when)
        keys = [file_key(files) for _, files in listed.values()]
        self.assertEqual(len(keys), len(set(keys)), f"{when}: tabs share files: {listed}")
        left = sorted(os.listdir(self.home.state_dir))
        self.assertFalse([n for n in left if n.endswith(".moving")], f"{when}: {left}")
        for tab_id, texts in self.own.items():
            where = f"{when}: tab {self.want[tab_id]!r} ({listed[tab_id]}), state folder {left}"
            for text in texts:
                self.assertIn(text, self.saved_text(tab_id), where)
            if tab_id in self.tokens:
                with open(per_tab(self.home, "tokens", listed[tab_id][1])) as f:
                    self.assertEqual(json.load(f), self.tokens[tab_id], where)
            if not texts:
                continue
            key = base64.b64encode(os.urandom(16)).decode()
            status, _, rest, sock = wsc.raw_request(
                self.d.port, wsc.upgrade_head(f"/tabs/by-id/{tab_id}/ws?token={self.d.token}&since=0", key),
                timeout=BOUND)
            try:
                self.assertEqual(status, 101, where)
                replay, _ = wsc.WsClient(sock, rest).output_until(texts[-1].encode(), timeout=BOUND)
            finally:
                sock.close()
            for text in texts:
                self.assertIn(text.encode(), replay, where)

    def each_ending(self, sequence):
        for ending in ("kill", "stop"):
            with self.subTest(ending=ending):
                self.round(ending)
                sequence()

    def test_a_new_tab_never_takes_the_name_a_waiting_tabs_files_are_under(self):
        def sequence():
            self.seed([("A", "Terminal"), ("B", "Terminal 1"), ("C", "Terminal 2")])
            # What a tab closed long ago left under the name the new tab gets.
            for kind, value in (("tokens", '{"input":999,"output":99}'), ("output", '"a closed tab\'s text"')):
                with open(per_tab(self.home, kind, "Terminal 3"), "w") as f:
                    f.write(value)
            self.start()
            # C's files stay under "Terminal 2" while B holds "Terminal 1".
            self.rename("C", "Terminal 1")
            self.settled()
            self.close("A")
            name = self.add("N")
            self.assertNotIn(name, ("Terminal 1", "Terminal 2"))
            self.mark("N")
            self.mark("C")
            self.end()
            self.check_every_tab("a rename onto a held name, a close and a new tab")
            # The new tab starts with none of a closed tab's values.
            files = self.listed()[self.ids["N"]][1]
            self.assertFalse(os.path.exists(per_tab(self.home, "tokens", files)))
            self.assertNotIn("a closed tab's text", self.saved_text(self.ids["N"]))
        self.each_ending(sequence)

    def test_a_set_aside_file_holds_no_later_rename(self):
        def sequence():
            self.seed([("A", "a"), ("B", "b")])
            # B's last rename, a to b, could not give its text its new name
            # (an I/O error): the text it had then lies aside under a's set-
            # aside name, with the record of a pass whose list was rewritten
            # since.
            aside = per_tab(self.home, "output", "a") + ".moving"
            with open(aside, "w") as f:
                json.dump("B's text before its rename\n", f)
            with open(os.path.join(self.home.state_dir, "tab-file-moves"), "w") as f:
                f.write(f"quorvane tab file moves\nlist 00000000 1\nmove {os.path.basename(aside)[:-7]} "
                        f"{os.path.basename(per_tab(self.home, 'output', 'b'))}\n")
            self.start()
            self.assertFalse(os.path.exists(aside))
            # Another one appears where a later move of a sets a file aside.
            with open(aside, "w") as f:
                json.dump("another text set aside\n", f)
            self.rename("A", "c")
            self.settled()
            self.rename("B", "a")
            self.settled()
            self.rename("B", "d")
            self.mark("A")
            self.mark("B")
            log = self.d.log()
            self.end()
            # Each is named once, where it went.
            self.assertEqual(log.count("set apart as"), 2, log)
            self.check_every_tab("a set-aside file, then renames of its names")
        self.each_ending(sequence)

    def replay_shows(self, label, text):
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(
            self.d.port, wsc.upgrade_head(f"/tabs/by-id/{self.ids[label]}/ws?token={self.d.token}&since=0", key),
            timeout=BOUND)
        try:
            self.assertEqual(status, 101)
            replay, _ = wsc.WsClient(sock, rest).output_until(text.encode(), timeout=BOUND)
        finally:
            sock.close()
        self.assertIn(text.encode(), replay)

    def test_a_text_that_cannot_take_its_listed_name_stays_its_tabs(self):
        def sequence():
            self.seed([("A", "Terminal"), ("B", "Terminal 1")])
            # B was renamed z and the daemon stopped once the list naming z
            # had landed, before B's files took that name: they lie aside,
            # with the record of the pass.
            doc = self.list_doc()
            doc["tabs"][1]["name"] = "z"
            self.want[self.ids["B"]] = "z"
            text = json.dumps(doc).encode()
            with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json"), "wb") as f:
                f.write(text)
            record = f"quorvane tab file moves\nlist {zlib.crc32(text):08x} {len(text)}\n"
            for kind in ("output", "tokens"):
                os.rename(per_tab(self.home, kind, "Terminal 1"), per_tab(self.home, kind, "Terminal 1") + ".moving")
                record += (f"move {os.path.basename(per_tab(self.home, kind, 'Terminal 1'))} "
                           f"{os.path.basename(per_tab(self.home, kind, 'z'))}\n")
            with open(os.path.join(self.home.state_dir, "tab-file-moves"), "w") as f:
                f.write(record)
            # The text cannot take z's name at the start either.
            os.makedirs(per_tab(self.home, "output", "z"))
            self.start()
            self.replay_shows("B", "own-text-of-B")
            # With A closed, a new tab takes the name B's files left, and
            # clears what lies under it: none of B's.
            self.close("A")
            self.assertEqual(self.add("N"), "Terminal 1")
            self.mark("N")
            self.replay_shows("B", "own-text-of-B")
            # B saves its text under its name (a save puts what lay there
            # aside as its copy).
            self.mark("B")
            self.end()
            self.check_every_tab("a text that could not take its listed name, then a new tab under the old one")
        self.each_ending(sequence)

    def test_a_closed_tabs_folder_in_the_way_holds_nothing(self):
        def sequence():
            # A is not the front tab: what it prints changes nothing in the
            # list.
            self.seed([("F", "front"), ("A", "a")])
            # A closed tab's leftovers under c: its text a folder.
            os.makedirs(per_tab(self.home, "output", "c"))
            with open(per_tab(self.home, "tokens", "c"), "w") as f:
                f.write('{"input":999,"output":99}')
            self.start()
            self.rename("A", "c")
            self.settled()
            self.mark("A")
            self.end()
            self.check_every_tab("a rename onto a closed tab's folder")
        self.each_ending(sequence)

    def test_two_live_tabs_under_one_name_come_back_each_with_its_own_text(self):
        def sequence():
            self.seed([("A", "x"), ("B", "y")])
            self.start()
            # B's move waits while A holds x.
            self.rename("B", "x")
            self.settled()
            self.mark("A")
            self.mark("B")
            self.assertEqual(self.listed()[self.ids["B"]], ("x", "y"))
            self.end()
            self.check_every_tab("two live tabs under one name")
        self.each_ending(sequence)


if __name__ == "__main__":
    unittest.main()
